#include "paymentdesk.h"

#include "alipay.h"
#include "httpheaders.h"
#include "providerhttp.h"
#include "wechatpay.h"

namespace shop {

namespace {

    template <typename Result> Result notOffered(const std::string &provider)
    {
        Result result;
        result.reason = "the shop takes no payments through " + (provider.empty() ? "this pay model" : provider);
        return result;
    }

} // namespace

PaymentDesk::PaymentDesk(payments::PaymentsConfig config, std::shared_ptr<const payments::ProviderHttp> http)
    : config(std::move(config))
    , http(http)
{
    if (this->config.alipay)
        alipay = std::make_unique<payments::Alipay>(*this->config.alipay, http);
    if (this->config.wechatpay)
        wechatpay = std::make_unique<payments::WechatPay>(*this->config.wechatpay, http);
}

PaymentDesk::~PaymentDesk() = default;

void PaymentDesk::stopCalls() const { http->stopCalls(); }

std::string PaymentDesk::providerFor(const std::string &payModel)
{
    if (payModel == "0" || payModel == "1")
        return "alipay";
    if (payModel == "2")
        return "wechatpay";
    return {};
}

bool PaymentDesk::offers(const std::string &provider) const
{
    return (provider == "alipay" && alipay) || (provider == "wechatpay" && wechatpay);
}

payments::QrCodeResult PaymentDesk::qrCode(const std::string &provider, const std::string &orderNumber,
    std::int64_t amount, const std::string &subject, std::chrono::seconds lifetime) const
{
    if (provider == "alipay" && alipay)
        return alipay->precreate(orderNumber, amount, subject, lifetime);
    if (provider == "wechatpay" && wechatpay)
        return wechatpay->createNative(orderNumber, amount, subject, lifetime);
    return notOffered<payments::QrCodeResult>(provider);
}

payments::TradeQueryResult PaymentDesk::query(const std::string &provider, const std::string &orderNumber) const
{
    if (provider == "alipay" && alipay)
        return alipay->query(orderNumber);
    if (provider == "wechatpay" && wechatpay)
        return wechatpay->query(orderNumber);
    return notOffered<payments::TradeQueryResult>(provider);
}

payments::CloseResult PaymentDesk::close(const std::string &provider, const std::string &orderNumber) const
{
    if (provider == "alipay" && alipay)
        return alipay->close(orderNumber);
    if (provider == "wechatpay" && wechatpay)
        return wechatpay->close(orderNumber);
    return notOffered<payments::CloseResult>(provider);
}

payments::NotificationVerdict PaymentDesk::notification(
    const std::string &provider, const HttpRequest &request, const AmountOf &amountOf, std::int64_t nowSeconds) const
{
    if (provider == "alipay" && alipay) {
        const auto checked = alipay->verifyNotification(request.body);
        return checked.checkAgainst(checked.verified ? amountOf(checked.orderNumber) : std::nullopt);
    }
    if (provider == "wechatpay" && wechatpay) {
        payments::HttpHeaders headers;
        for (const auto &[name, value] : request.headers)
            headers.add(name, value);
        const auto checked = wechatpay->verifyNotification(headers, request.body, nowSeconds);
        return checked.checkAgainst(checked.verified ? amountOf(checked.orderNumber) : std::nullopt);
    }
    payments::NotificationVerdict refused;
    refused.reason = "the shop takes no payments through " + provider;
    refused.httpStatus = 404;
    refused.contentType = "application/json; charset=utf-8";
    refused.answer = "{\"error\":\"no such path\"}";
    return refused;
}

} // namespace shop
