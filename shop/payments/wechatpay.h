#pragma once

#include "httpheaders.h"
#include "paymentresults.h"
#include "paymentsconfig.h"
#include "providerhttp.h"
#include "wechatnotification.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shop::payments {

// WeChat Pay Native payment through API v3: a QR code for an order (POST /v3/pay/transactions/native), its state,
// closing it, and the notifications WeChat Pay posts when a buyer pays. Requests carry a WECHATPAY2-SHA256-RSA2048
// Authorization by the merchant key; every answer must carry a good Wechatpay-Signature by the platform key under
// the configured serial, or the call fails. Safe from several threads at once.
class WechatPay
{
public:
    using Clock = std::function<std::int64_t()>; // Unix seconds

    // Answers and notifications more than this far from our clock, either way, are refused.
    static constexpr std::int64_t mostClockSkewSeconds = 300;

    WechatPay(WechatPaySettings settings, std::shared_ptr<const ProviderHttp> http);

    void setClock(Clock clock);

    // orderNumber: 6 to 32 of [0-9A-Za-z_|*-]; description: 1 to 127 characters; lifetime at least a minute, and
    // the order expires (time_expire) that long from now.
    QrCodeResult createNative(const std::string &orderNumber, std::int64_t amountCents, const std::string &description,
        std::chrono::seconds lifetime) const;

    TradeQueryResult query(const std::string &orderNumber) const;

    CloseResult close(const std::string &orderNumber) const;

    // A notification as posted: its Wechatpay-* headers and its body, at now (Unix seconds). Then
    // WechatNotification::checkAgainst with the order's amount decides.
    WechatNotification verifyNotification(const HttpHeaders &headers, std::string_view body, std::int64_t now) const;

    static bool validOrderNumber(std::string_view number);

    // The five lines a request signature covers: method, URL path with query, timestamp, nonce, body; each ends
    // with '\n'.
    static std::string requestMessage(std::string_view method, std::string_view pathAndQuery,
        std::string_view timestamp, std::string_view nonce, std::string_view body);

    // The three lines an answer's or a notification's signature covers: timestamp, nonce, body.
    static std::string answerMessage(std::string_view timestamp, std::string_view nonce, std::string_view body);

    static std::string authorization(std::string_view mchId, std::string_view nonce, std::string_view signature,
        std::string_view timestamp, std::string_view serial);

private:
    struct Answer;
    Answer call(const std::string &method, const std::string &pathAndQuery, const std::string &body) const;

    WechatPaySettings settings;
    std::string gatewayPath; // a gateway's own path comes before /v3 and is signed with it
    std::shared_ptr<const ProviderHttp> http;
    Clock clock;
};

} // namespace shop::payments
