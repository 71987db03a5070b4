#pragma once

#include "paymentresults.h"

#include <cstdint>
#include <optional>
#include <string>

namespace shop::payments {

// An Alipay notification once its signature, app and seller are checked (Alipay::verifyNotification). Whether it
// pays an order needs that order's amount, which the caller looks up by orderNumber and hands to checkAgainst.
struct AlipayNotification
{
    bool verified = false; // genuine and for this app (and seller)
    std::string reason; // why not, for the log
    std::string orderNumber;
    std::string tradeNo;
    std::string tradeStatus;
    std::int64_t amountCents = 0;

    // orderAmountCents is the amount of the order named orderNumber, or nothing if the shop has no such order.
    // Only TRADE_SUCCESS and TRADE_FINISHED pay; a genuine notification of another state is still answered
    // "success", or Alipay would send it again for a day.
    NotificationVerdict checkAgainst(std::optional<std::int64_t> orderAmountCents) const;
};

} // namespace shop::payments
