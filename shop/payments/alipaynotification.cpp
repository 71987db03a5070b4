#include "alipaynotification.h"

namespace shop::payments {

NotificationVerdict AlipayNotification::checkAgainst(std::optional<std::int64_t> orderAmountCents) const
{
    NotificationVerdict verdict;
    verdict.orderNumber = orderNumber;
    verdict.providerTradeNo = tradeNo;
    verdict.amountCents = amountCents;
    verdict.httpStatus = 200;
    verdict.contentType = "text/plain";
    verdict.answer = "fail";
    if (!verified) {
        verdict.reason = reason;
    } else if (!orderAmountCents) {
        verdict.reason = "no order " + orderNumber;
    } else if (*orderAmountCents != amountCents) {
        verdict.reason = "amount " + std::to_string(amountCents) + " cents differs from the order's "
            + std::to_string(*orderAmountCents);
    } else {
        verdict.verified = true;
        verdict.paid = tradeStatus == "TRADE_SUCCESS" || tradeStatus == "TRADE_FINISHED";
        if (!verdict.paid)
            verdict.reason = "trade status " + tradeStatus + " pays nothing";
        verdict.answer = "success";
    }
    return verdict;
}

} // namespace shop::payments
