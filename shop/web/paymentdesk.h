#pragma once

#include "httpserver.h"
#include "paymentresults.h"
#include "paymentsconfig.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shop {

namespace payments {
    class Alipay;
    class ProviderHttp;
    class WechatPay;
}

// The shop's way to the payment providers it is configured for: which provider an order is made with,
// the calls for its QR code, its state and its closing, and the check of what a provider posts.
class PaymentDesk
{
public:
    // Throws std::runtime_error if a provider's settings are refused.
    PaymentDesk(payments::PaymentsConfig config, std::shared_ptr<const payments::ProviderHttp> http);
    ~PaymentDesk();

    // "alipay" for the pay-model codes "0" and "1", "wechatpay" for "2"; empty for any other.
    static std::string providerFor(const std::string &payModel);
    bool offers(const std::string &provider) const;
    // The address notifications are posted to: its host must be one the shop answers to.
    const std::string &notifyBase() const { return config.notifyBase; }

    payments::QrCodeResult qrCode(const std::string &provider, const std::string &orderNumber, std::int64_t amount,
        const std::string &subject, std::chrono::seconds lifetime) const;
    payments::TradeQueryResult query(const std::string &provider, const std::string &orderNumber) const;
    payments::CloseResult close(const std::string &provider, const std::string &orderNumber) const;

    // What a provider posted to its notify address, checked through and through: amountOf gives the amount
    // of the order the notification names, or nothing for an order the shop does not have.
    using AmountOf = std::function<std::optional<std::int64_t>(const std::string &orderNumber)>;
    payments::NotificationVerdict notification(const std::string &provider, const HttpRequest &request,
        const AmountOf &amountOf, std::int64_t nowSeconds) const;

    // Ends the provider calls in flight at once and fails later ones: the shop is stopping.
    void stopCalls() const;

private:
    payments::PaymentsConfig config;
    std::shared_ptr<const payments::ProviderHttp> http;
    std::unique_ptr<payments::Alipay> alipay;
    std::unique_ptr<payments::WechatPay> wechatpay;
};

} // namespace shop
