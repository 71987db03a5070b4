#include "wechatnotification.h"

#include <nlohmann/json.hpp>

namespace shop::payments {

namespace {

    void refuse(NotificationVerdict &verdict, int status, const std::string &reason)
    {
        verdict.reason = reason;
        verdict.httpStatus = status;
        verdict.contentType = "application/json";
        verdict.answer = nlohmann::json { { "code", "FAIL" }, { "message", reason } }.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

} // namespace

NotificationVerdict WechatNotification::checkAgainst(std::optional<std::int64_t> orderAmountCents) const
{
    NotificationVerdict verdict;
    verdict.orderNumber = orderNumber;
    verdict.providerTradeNo = transactionId;
    verdict.amountCents = amountCents;
    if (!verified) {
        refuse(verdict, refusalStatus ? refusalStatus : 400, reason);
    } else if (!orderAmountCents) {
        refuse(verdict, 404, "no order " + orderNumber);
    } else if (*orderAmountCents != amountCents) {
        refuse(verdict, 400,
            "amount " + std::to_string(amountCents) + " fen differs from the order's "
                + std::to_string(*orderAmountCents));
    } else {
        verdict.verified = true;
        verdict.paid = tradeState == "SUCCESS";
        if (!verdict.paid)
            verdict.reason = "trade state " + tradeState + " pays nothing";
        verdict.httpStatus = 204;
    }
    return verdict;
}

} // namespace shop::payments
