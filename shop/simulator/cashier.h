#pragma once

#include "notifier.h"
#include "tradebook.h"

#include <optional>
#include <string>

namespace paysim {

class AlipayGateway;
class WechatpayGateway;

// The buyer's side: scanning a code, paying, and the notifications that follow. Used by the scan
// pages and the test controls alike.
class Cashier
{
public:
    enum class Outcome { Paid, Missing, AlreadyPaid, Closed, Expired };

    Cashier(TradeBook &book, const AlipayGateway &alipay, const WechatpayGateway &wechatpay, Notifier &notifier);

    // The trade as the buyer sees it after scanning; an Alipay trade comes into being at Alipay now
    // unless its code has expired.
    std::optional<Trade> scan(Provider provider, const std::string &outTradeNo);
    // Pays a payable trade and, with notify, sends the notification (a lost one without).
    Outcome pay(Provider provider, const std::string &outTradeNo, bool notify);
    // Sends a paid trade's notification once more; false if the trade is not paid.
    bool notifyAgain(Provider provider, const std::string &outTradeNo);
    // Lets the code expire now.
    bool expire(Provider provider, const std::string &outTradeNo);
    // Notes a try to notify in the trade.
    void record(const Delivery &delivery, const Attempt &attempt, bool more);

private:
    void send(const Trade &trade);

    TradeBook &book;
    const AlipayGateway &alipay;
    const WechatpayGateway &wechatpay;
    Notifier &notifier;
};

} // namespace paysim
