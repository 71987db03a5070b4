#pragma once

#include "paymentresults.h"

#include <cstdint>
#include <optional>
#include <string>

namespace shop::payments {

// A WeChat Pay notification once its signature, time, serial and sealed resource are checked
// (WechatPay::verifyNotification). Whether it pays an order needs that order's amount, which the caller looks up
// by orderNumber and hands to checkAgainst.
struct WechatNotification
{
    bool verified = false; // genuine, fresh, and for this merchant and app
    std::string reason; // why not, for the log
    int refusalStatus = 0; // what to answer a refused notification
    std::string orderNumber;
    std::string transactionId;
    std::string tradeState;
    std::int64_t amountCents = 0;

    // orderAmountCents is the amount of the order named orderNumber, or nothing if the shop has no such order.
    // Only trade_state SUCCESS pays. A verified notification is answered 204 with no body; a refused one 4xx with
    // {"code":"FAIL","message":...}, so that WeChat Pay sends it again.
    NotificationVerdict checkAgainst(std::optional<std::int64_t> orderAmountCents) const;
};

} // namespace shop::payments
