#include "ratelimiter.h"

#include <algorithm>

namespace shop {

namespace {

    // Addresses remembered at once; a flood of fresh addresses makes the limiter start over
    // rather than grow without bound.
    constexpr std::size_t mostAddresses = 100000;

} // namespace

RateLimiter::RateLimiter(RateLimit limit)
    : limit(limit)
{
}

bool RateLimiter::admit(const std::string &address, std::int64_t now)
{
    if (limit.perSecond <= 0)
        return true;
    std::lock_guard<std::mutex> guard(lock);
    if (now - lastSweep > 10000 || now < lastSweep)
        forgetRested(now);
    if (buckets.size() >= mostAddresses)
        buckets.clear();
    auto [entry, fresh] = buckets.try_emplace(address);
    Bucket &bucket = entry->second;
    if (fresh) {
        bucket.tokens = limit.burst;
    } else {
        // A clock set back gives no tokens, and takes none either.
        const std::int64_t elapsed = std::max<std::int64_t>(0, now - bucket.updated);
        bucket.tokens = std::min<double>(limit.burst, bucket.tokens + elapsed * limit.perSecond / 1000.0);
    }
    bucket.updated = now;
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}

void RateLimiter::forgetRested(std::int64_t now)
{
    // A bucket that has filled up again says nothing a fresh one would not.
    lastSweep = now;
    const double refill = limit.burst * 1000.0 / limit.perSecond;
    for (auto it = buckets.begin(); it != buckets.end();) {
        if (now - it->second.updated >= refill || now < it->second.updated)
            it = buckets.erase(it);
        else
            ++it;
    }
}

} // namespace shop
