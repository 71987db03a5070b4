#include "wechatpay.h"

#include "aesgcm.h"
#include "providerurl.h"
#include "textcodec.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace shop::payments {

namespace {

    using nlohmann::json;
    using nlohmann::ordered_json;

    constexpr std::size_t mostDescriptionCharacters = 127;
    constexpr std::int64_t mostFen = 10'000'000'000;
    constexpr std::chrono::seconds shortestLifetime { 60 };
    const std::string signatureProbe = "WECHATPAY/SIGNTEST/";
    const std::string orderNotExist = "ORDER_NOT_EXIST";
    const std::string userAgent = "quillmere-shop/0.1 (Linux)";

    // 32 hexadecimal digits from the system's random source, as the API's examples have it.
    std::string randomNonce()
    {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("no random bytes for a nonce");
        static const char digits[] = "0123456789ABCDEF";
        std::string nonce;
        for (const unsigned char byte : bytes) {
            nonce += digits[byte >> 4];
            nonce += digits[byte & 15];
        }
        return nonce;
    }

    // An order number in a path segment: '|' is the one allowed character a URL must escape.
    std::string pathSegment(const std::string &number)
    {
        std::string out;
        for (const char c : number)
            out += c == '|' ? std::string("%7C") : std::string(1, c);
        return out;
    }

    std::optional<std::int64_t> unixSeconds(const std::string &text)
    {
        if (text.empty() || text.size() > 12
            || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoll(text);
    }

    std::string stringField(const json &object, const char *key)
    {
        const auto found = object.is_object() ? object.find(key) : object.end();
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    std::optional<std::int64_t> amountTotal(const json &object)
    {
        const auto amount = object.find("amount");
        if (amount == object.end() || !amount->is_object())
            return std::nullopt;
        const auto total = amount->find("total");
        if (total == amount->end() || !total->is_number_integer() || total->get<std::int64_t>() < 0)
            return std::nullopt;
        return total->get<std::int64_t>();
    }

    json parsedOrNull(const std::string &text) { return json::parse(text, nullptr, false); }

    std::string refusal(const std::string &what, long status, const std::string &body)
    {
        const json error = parsedOrNull(body);
        std::string text = what + ": WeChat Pay answered HTTP " + std::to_string(status);
        const std::string code = stringField(error, "code");
        if (!code.empty())
            text += " " + code + " " + stringField(error, "message");
        return text;
    }

    // Why a signed message (an answer or a notification) is not genuine, or nothing if it is.
    std::optional<std::string> signatureProblem(
        const WechatPaySettings &settings, const HttpHeaders &headers, std::string_view body, std::int64_t now)
    {
        const auto serial = headers.find("Wechatpay-Serial");
        const auto timestamp = headers.find("Wechatpay-Timestamp");
        const auto nonce = headers.find("Wechatpay-Nonce");
        const auto signature = headers.find("Wechatpay-Signature");
        if (!serial || !timestamp || !nonce || !signature || signature->empty())
            return std::string("unsigned");
        if (*serial != settings.platformSerial)
            return "signed under unknown serial " + *serial;
        const auto seconds = unixSeconds(*timestamp);
        if (!seconds)
            return "Wechatpay-Timestamp " + *timestamp + " is not a time";
        if (*seconds > now + WechatPay::mostClockSkewSeconds || *seconds < now - WechatPay::mostClockSkewSeconds)
            return "Wechatpay-Timestamp " + *timestamp + " is more than 5 minutes from now";
        // WeChat Pay probes whether merchants check signatures with deliberately bad ones.
        if (signature->rfind(signatureProbe, 0) == 0)
            return std::string("a signature-test probe");
        if (!settings.platformPublicKey.verify(WechatPay::answerMessage(*timestamp, *nonce, body), *signature))
            return std::string("signature does not verify");
        return std::nullopt;
    }

} // namespace

struct WechatPay::Answer
{
    bool ok = false;
    std::string reason;
    long status = 0;
    std::string body;
};

WechatPay::WechatPay(WechatPaySettings settings, std::shared_ptr<const ProviderHttp> http)
    : settings(std::move(settings))
    , http(std::move(http))
    , clock([] { return static_cast<std::int64_t>(std::time(nullptr)); })
{
    const auto gateway = ProviderUrl::parse(this->settings.gateway);
    if (!gateway || gateway->hasQueryOrFragment())
        throw std::invalid_argument("WeChat Pay's gateway is no URL without query: " + this->settings.gateway);
    gatewayPath = gateway->path();
    while (!gatewayPath.empty() && gatewayPath.back() == '/')
        gatewayPath.pop_back();
    while (!this->settings.gateway.empty() && this->settings.gateway.back() == '/')
        this->settings.gateway.pop_back();
    if (this->settings.notifyUrl.find('?') != std::string::npos)
        throw std::invalid_argument("WeChat Pay's notify_url takes no query string: " + this->settings.notifyUrl);
    if (!this->http)
        throw std::invalid_argument("WeChat Pay needs an HTTP client");
}

void WechatPay::setClock(Clock clock) { this->clock = std::move(clock); }

WechatPay::Answer WechatPay::call(
    const std::string &method, const std::string &pathAndQuery, const std::string &body) const
{
    Answer answer;
    const std::string timestamp = std::to_string(clock());
    std::string nonce;
    std::string signature;
    try {
        nonce = randomNonce();
        signature
            = settings.privateKey.sign(requestMessage(method, gatewayPath + pathAndQuery, timestamp, nonce, body));
    } catch (const std::runtime_error &error) {
        answer.reason = error.what();
        return answer;
    }
    HttpRequest request;
    request.method = method;
    request.url = settings.gateway + pathAndQuery;
    request.headers = {
        { "Authorization", authorization(settings.mchId, nonce, signature, timestamp, settings.merchantSerial) },
        { "Accept", "application/json" },
        { "Content-Type", "application/json" },
        { "User-Agent", userAgent },
    };
    request.body = body;
    const HttpResponse response = http->send(request);
    if (!response.ok) {
        answer.reason = "no answer from WeChat Pay: " + response.error;
        return answer;
    }
    // A 2xx answer without a good signature is forged; a failure is reported as a failure either way.
    if (const auto problem = signatureProblem(settings, response.headers, response.body, clock())) {
        answer.reason
            = "WeChat Pay's answer (HTTP " + std::to_string(response.status) + ") is not genuine: " + *problem;
        return answer;
    }
    answer.ok = true;
    answer.status = response.status;
    answer.body = response.body;
    return answer;
}

QrCodeResult WechatPay::createNative(const std::string &orderNumber, std::int64_t amountCents,
    const std::string &description, std::chrono::seconds lifetime) const
{
    QrCodeResult result;
    const auto descriptionLength = TextCodec::utf8Length(description);
    if (!validOrderNumber(orderNumber))
        result.reason = "order number " + orderNumber + " is not 6 to 32 of [0-9A-Za-z_|*-]";
    else if (amountCents < 1 || amountCents > mostFen)
        result.reason = "amount " + std::to_string(amountCents) + " fen is out of range";
    else if (!descriptionLength || *descriptionLength == 0 || *descriptionLength > mostDescriptionCharacters)
        result.reason = "the description must be 1 to 127 characters of UTF-8";
    else if (lifetime < shortestLifetime)
        result.reason = "the order's lifetime must be at least a minute";
    if (!result.reason.empty())
        return result;

    ordered_json order;
    order["appid"] = settings.appId;
    order["mchid"] = settings.mchId;
    order["description"] = description;
    order["out_trade_no"] = orderNumber;
    order["time_expire"] = TextCodec::chinaTimeRfc3339(clock() + lifetime.count());
    order["notify_url"] = settings.notifyUrl;
    order["amount"] = { { "total", amountCents }, { "currency", "CNY" } };
    const Answer answer = call("POST", "/v3/pay/transactions/native", order.dump());
    if (!answer.ok) {
        result.reason = "native order: " + answer.reason;
        return result;
    }
    if (answer.status != 200) {
        result.reason = refusal("native order", answer.status, answer.body);
        return result;
    }
    result.content = stringField(parsedOrNull(answer.body), "code_url");
    if (result.content.empty()) {
        result.reason = "native order: WeChat Pay answered no code_url";
        return result;
    }
    result.ok = true;
    return result;
}

TradeQueryResult WechatPay::query(const std::string &orderNumber) const
{
    TradeQueryResult result;
    if (!validOrderNumber(orderNumber)) {
        result.reason = "order number " + orderNumber + " is not 6 to 32 of [0-9A-Za-z_|*-]";
        return result;
    }
    const Answer answer = call("GET",
        "/v3/pay/transactions/out-trade-no/" + pathSegment(orderNumber)
            + "?mchid=" + TextCodec::percentEncode(settings.mchId),
        {});
    if (!answer.ok) {
        result.reason = "query: " + answer.reason;
        return result;
    }
    const json body = parsedOrNull(answer.body);
    if (answer.status == 404 && stringField(body, "code") == orderNotExist) {
        result.ok = true;
        return result;
    }
    if (answer.status != 200) {
        result.reason = refusal("query", answer.status, answer.body);
        return result;
    }
    if (stringField(body, "out_trade_no") != orderNumber || stringField(body, "mchid") != settings.mchId) {
        result.reason = "query: WeChat Pay answered for another order or merchant";
        return result;
    }
    result.state = stringField(body, "trade_state");
    result.providerTradeNo = stringField(body, "transaction_id");
    const auto total = amountTotal(body);
    if (result.state.empty()) {
        result.reason = "query: WeChat Pay answered no trade_state";
        return result;
    }
    result.exists = true;
    result.paid = result.state == "SUCCESS";
    if (result.paid && !total) {
        result.reason = "query: WeChat Pay answered a paid trade without amount.total";
        return result;
    }
    result.amountCents = total.value_or(0);
    result.ok = true;
    return result;
}

CloseResult WechatPay::close(const std::string &orderNumber) const
{
    CloseResult result;
    if (!validOrderNumber(orderNumber)) {
        result.reason = "order number " + orderNumber + " is not 6 to 32 of [0-9A-Za-z_|*-]";
        return result;
    }
    const Answer answer = call("POST", "/v3/pay/transactions/out-trade-no/" + pathSegment(orderNumber) + "/close",
        json { { "mchid", settings.mchId } }.dump());
    if (!answer.ok) {
        result.reason = "close: " + answer.reason;
        return result;
    }
    if (answer.status == 204 || answer.status == 200) {
        result.ok = true;
        result.existed = true;
    } else if (answer.status == 404 && stringField(parsedOrNull(answer.body), "code") == orderNotExist) {
        result.ok = true;
    } else {
        result.reason = refusal("close", answer.status, answer.body);
    }
    return result;
}

WechatNotification WechatPay::verifyNotification(
    const HttpHeaders &headers, std::string_view body, std::int64_t now) const
{
    WechatNotification notification;
    notification.refusalStatus = 401;
    if (const auto problem = signatureProblem(settings, headers, body, now)) {
        notification.reason = "notification " + *problem;
        return notification;
    }
    notification.refusalStatus = 400;
    const json envelope = json::parse(body, nullptr, false);
    const auto resource = envelope.is_object() ? envelope.find("resource") : envelope.end();
    if (resource == envelope.end() || !resource->is_object()) {
        notification.reason = "the notification carries no resource";
        return notification;
    }
    if (stringField(*resource, "algorithm") != "AEAD_AES_256_GCM") {
        notification.reason = "the notification's resource is not sealed with AEAD_AES_256_GCM";
        return notification;
    }
    const auto plaintext = AesGcm::decrypt(settings.apiV3Key, stringField(*resource, "nonce"),
        stringField(*resource, "associated_data"), stringField(*resource, "ciphertext"));
    if (!plaintext) {
        notification.reason = "the notification's resource does not decrypt";
        return notification;
    }
    const json transaction = json::parse(*plaintext, nullptr, false);
    if (!transaction.is_object()) {
        notification.reason = "the notification's resource is not a JSON object";
        return notification;
    }
    notification.orderNumber = stringField(transaction, "out_trade_no");
    notification.transactionId = stringField(transaction, "transaction_id");
    notification.tradeState = stringField(transaction, "trade_state");
    if (stringField(transaction, "mchid") != settings.mchId) {
        notification.reason = "the notification is for merchant " + stringField(transaction, "mchid");
        return notification;
    }
    if (stringField(transaction, "appid") != settings.appId) {
        notification.reason = "the notification is for app " + stringField(transaction, "appid");
        return notification;
    }
    const auto total = amountTotal(transaction);
    if (notification.orderNumber.empty() || notification.tradeState.empty() || !total) {
        notification.reason = "the notification lacks out_trade_no, trade_state or amount.total";
        return notification;
    }
    notification.amountCents = *total;
    notification.verified = true;
    notification.refusalStatus = 0;
    return notification;
}

bool WechatPay::validOrderNumber(std::string_view number)
{
    return number.size() >= 6 && number.size() <= 32 && std::all_of(number.begin(), number.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '|'
            || c == '*' || c == '-';
    });
}

std::string WechatPay::requestMessage(std::string_view method, std::string_view pathAndQuery,
    std::string_view timestamp, std::string_view nonce, std::string_view body)
{
    std::string message;
    for (const std::string_view line : { method, pathAndQuery, timestamp, nonce, body }) {
        message += line;
        message += '\n';
    }
    return message;
}

std::string WechatPay::answerMessage(std::string_view timestamp, std::string_view nonce, std::string_view body)
{
    std::string message;
    for (const std::string_view line : { timestamp, nonce, body }) {
        message += line;
        message += '\n';
    }
    return message;
}

std::string WechatPay::authorization(std::string_view mchId, std::string_view nonce, std::string_view signature,
    std::string_view timestamp, std::string_view serial)
{
    std::string text = "WECHATPAY2-SHA256-RSA2048 ";
    text += "mchid=\"" + std::string(mchId) + "\",";
    text += "nonce_str=\"" + std::string(nonce) + "\",";
    text += "signature=\"" + std::string(signature) + "\",";
    text += "timestamp=\"" + std::string(timestamp) + "\",";
    text += "serial_no=\"" + std::string(serial) + "\"";
    return text;
}

} // namespace shop::payments
