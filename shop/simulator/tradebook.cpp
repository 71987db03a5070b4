#include "tradebook.h"

#include <algorithm>

namespace paysim {

const char *providerName(Provider provider) { return provider == Provider::Alipay ? "alipay" : "wechatpay"; }

std::optional<Provider> providerNamed(const std::string &name)
{
    if (name == "alipay")
        return Provider::Alipay;
    if (name == "wechatpay")
        return Provider::Wechatpay;
    return std::nullopt;
}

std::optional<Trade> TradeBook::find(Provider provider, const std::string &outTradeNo) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = trades.find({ provider, outTradeNo });
    if (it == trades.end())
        return std::nullopt;
    return it->second;
}

std::pair<Trade, bool> TradeBook::insert(Trade trade)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto key = std::make_pair(trade.provider, trade.outTradeNo);
    const auto it = trades.find(key);
    if (it != trades.end())
        return { it->second, false };
    trade.sequence = nextSequence++;
    return { trades.emplace(key, std::move(trade)).first->second, true };
}

std::optional<Trade> TradeBook::update(
    Provider provider, const std::string &outTradeNo, const std::function<void(Trade &)> &change)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = trades.find({ provider, outTradeNo });
    if (it == trades.end())
        return std::nullopt;
    change(it->second);
    return it->second;
}

std::vector<Trade> TradeBook::recent(std::size_t count) const
{
    std::vector<Trade> list;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &entry : trades)
            list.push_back(entry.second);
    }
    std::sort(list.begin(), list.end(), [](const Trade &a, const Trade &b) { return a.sequence > b.sequence; });
    if (list.size() > count)
        list.resize(count);
    return list;
}

} // namespace paysim
