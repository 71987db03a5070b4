#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace shop {

// How often one client address may ask something: a steady rate, and a burst on top of it for a
// customer who clicks a few times in a row. perSecond 0 turns the limit off.
struct RateLimit
{
    double perSecond = 0;
    int burst = 0;
};

// Token buckets per client address. Safe from any thread.
class RateLimiter
{
public:
    explicit RateLimiter(RateLimit limit);

    // Takes one request of that address at now (milliseconds); false if it is over the limit.
    bool admit(const std::string &address, std::int64_t now);

private:
    struct Bucket
    {
        double tokens = 0;
        std::int64_t updated = 0;
    };

    void forgetRested(std::int64_t now);

    const RateLimit limit;
    std::mutex lock;
    std::unordered_map<std::string, Bucket> buckets;
    std::int64_t lastSweep = 0;
};

} // namespace shop
