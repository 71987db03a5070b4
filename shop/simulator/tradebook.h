#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace paysim {

enum class Provider { Alipay, Wechatpay };

// "alipay" or "wechatpay", as in the simulator's paths.
const char *providerName(Provider provider);
std::optional<Provider> providerNamed(const std::string &name);

// One try to deliver a notification, with what the shop answered.
struct Attempt
{
    std::int64_t at = 0;
    int status = 0; // 0: no answer
    std::string answer; // the start of the body
    std::string error; // why there was no answer
    bool delivered = false;
};

struct Trade
{
    enum class State { Waiting, Paid, Closed };

    Provider provider = Provider::Alipay;
    std::string outTradeNo;
    std::string subject; // WeChat Pay's description
    std::int64_t totalFen = 0;
    std::string notifyUrl;
    std::string attach;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
    State state = State::Waiting;
    // An Alipay trade exists at Alipay only once the buyer has scanned its code.
    bool scanned = false;
    std::int64_t scannedAt = 0;
    std::int64_t paidAt = 0;
    std::string providerTradeNo; // Alipay's trade_no, WeChat Pay's transaction_id
    std::string buyerId; // Alipay's buyer_id, WeChat Pay's openid
    std::string buyerLogonId;
    std::string notificationId; // the same in every repeat of the notification
    std::vector<Attempt> attempts;
    int pendingNotifications = 0;
    std::uint64_t sequence = 0;

    bool expired(std::int64_t now) const { return state == State::Waiting && now >= expiresAt; }
};

// The trades of both providers, in memory and safe to use from any thread.
class TradeBook
{
public:
    std::optional<Trade> find(Provider provider, const std::string &outTradeNo) const;
    // Keeps trade unless one with the same number exists; returns the trade kept and whether it is new.
    std::pair<Trade, bool> insert(Trade trade);
    // Runs change on the trade under the lock and returns the result, or nothing if there is no trade.
    std::optional<Trade> update(
        Provider provider, const std::string &outTradeNo, const std::function<void(Trade &)> &change);
    // Newest first.
    std::vector<Trade> recent(std::size_t count) const;

private:
    mutable std::mutex lock;
    std::map<std::pair<Provider, std::string>, Trade> trades;
    std::uint64_t nextSequence = 1;
};

} // namespace paysim
