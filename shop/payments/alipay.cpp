#include "alipay.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace shop::payments {

namespace {

    using nlohmann::json;

    // The most Alipay takes in one order (100 000 000 yuan) and the range of qr_code_timeout_express.
    constexpr std::int64_t mostCents = 10'000'000'000;
    constexpr std::int64_t mostExpiryMinutes = 15 * 24 * 60;
    constexpr std::size_t mostSubjectCharacters = 256;

    const std::string tradeNotExist = "ACQ.TRADE_NOT_EXIST";

    bool validOrderNumber(std::string_view number)
    {
        return !number.empty() && number.size() <= 64 && std::all_of(number.begin(), number.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        });
    }

    std::size_t skipSpace(std::string_view text, std::size_t at)
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
        return at;
    }

    // Past the end of the JSON string that starts at `at` (a '"'), or npos.
    std::size_t skipString(std::string_view text, std::size_t at)
    {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    }

    // Past the end of the JSON value that starts at `at`, or npos. The body has already been parsed as JSON, so
    // this only has to find where values end, not to judge them.
    std::size_t skipValue(std::string_view text, std::size_t at)
    {
        if (at >= text.size())
            return std::string_view::npos;
        if (text[at] == '"')
            return skipString(text, at);
        if (text[at] == '{' || text[at] == '[') {
            int depth = 0;
            for (std::size_t i = at; i < text.size();) {
                const char c = text[i];
                if (c == '"') {
                    i = skipString(text, i);
                    if (i == std::string_view::npos)
                        return i;
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return i + 1;
                ++i;
            }
            return std::string_view::npos;
        }
        std::size_t i = at;
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' '
            && text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
            ++i;
        return i == at ? std::string_view::npos : i;
    }

    std::string describe(const json &response)
    {
        std::string text;
        for (const char *key : { "code", "msg", "sub_code", "sub_msg" }) {
            const auto found = response.find(key);
            if (found != response.end() && found->is_string()) {
                text += text.empty() ? "" : " ";
                text += found->get<std::string>();
            }
        }
        return text.empty() ? "no code" : text;
    }

    std::string stringField(const json &object, const char *key)
    {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    struct GatewayAnswer
    {
        bool ok = false;
        std::string reason;
        json response; // the verified xxx_response object
    };

    GatewayAnswer callGateway(const AlipaySettings &settings, const ProviderHttp &http, std::int64_t now,
        const std::string &method, const json &bizContent, bool withNotifyUrl)
    {
        GatewayAnswer answer;
        std::string biz;
        try {
            biz = bizContent.dump();
        } catch (const json::exception &) {
            answer.reason = method + ": the request holds text that is not UTF-8";
            return answer;
        }
        TextCodec::Fields common {
            { "app_id", settings.appId },
            { "charset", "utf-8" },
            { "format", "JSON" },
            { "method", method },
            { "sign_type", "RSA2" },
            { "timestamp", TextCodec::chinaTime(now) },
            { "version", "1.0" },
        };
        if (withNotifyUrl)
            common.emplace_back("notify_url", settings.notifyUrl);
        TextCodec::Fields signedFields = common;
        signedFields.emplace_back("biz_content", biz);
        try {
            common.emplace_back("sign", settings.privateKey.sign(Alipay::signingString(signedFields)));
        } catch (const std::runtime_error &error) {
            answer.reason = method + ": " + error.what();
            return answer;
        }

        // The gateway reads charset from the query string and decodes the form body with it, so the common
        // parameters go in the URL and the business content in the body.
        HttpRequest request;
        request.method = "POST";
        request.url = settings.gateway + "?" + TextCodec::formEncode(common);
        request.headers = { { "Content-Type", "application/x-www-form-urlencoded;charset=utf-8" },
            { "Accept", "application/json" } };
        request.body = TextCodec::formEncode({ { "biz_content", biz } });
        const HttpResponse response = http.send(request);
        if (!response.ok) {
            answer.reason = method + ": no answer from Alipay: " + response.error;
            return answer;
        }
        if (response.status != 200) {
            answer.reason = method + ": Alipay answered HTTP " + std::to_string(response.status);
            return answer;
        }
        json body;
        try {
            body = json::parse(response.body);
        } catch (const json::exception &) {
            answer.reason = method + ": Alipay's answer is not JSON";
            return answer;
        }
        std::string responseName = method + "_response";
        std::replace(responseName.begin(), responseName.end(), '.', '_');
        const auto text = body.is_object() ? Alipay::memberText(response.body, responseName) : std::nullopt;
        if (!text) {
            const auto error = body.is_object() ? body.find("error_response") : body.end();
            answer.reason = method + ": "
                + (error != body.end() && error->is_object() ? "Alipay refused the call: " + describe(*error)
                                                             : "Alipay's answer has no " + responseName);
            return answer;
        }
        const auto sign = body.find("sign");
        if (sign == body.end() || !sign->is_string() || sign->get_ref<const std::string &>().empty()) {
            answer.reason = method + ": Alipay's answer is unsigned";
            return answer;
        }
        if (!settings.alipayPublicKey.verify(*text, sign->get<std::string>())) {
            answer.reason = method + ": the signature of Alipay's answer does not verify";
            return answer;
        }
        answer.response = json::parse(*text);
        if (!answer.response.is_object()) {
            answer.reason = method + ": " + responseName + " is not an object";
            return answer;
        }
        answer.ok = true;
        return answer;
    }

} // namespace

Alipay::Alipay(AlipaySettings settings, std::shared_ptr<const ProviderHttp> http)
    : settings(std::move(settings))
    , http(std::move(http))
    , clock([] { return static_cast<std::int64_t>(std::time(nullptr)); })
{
    if (this->settings.notifyUrl.find('?') != std::string::npos)
        throw std::invalid_argument("Alipay's notify_url takes no query string: " + this->settings.notifyUrl);
    if (!this->http)
        throw std::invalid_argument("Alipay needs an HTTP client");
}

void Alipay::setClock(Clock clock) { this->clock = std::move(clock); }

QrCodeResult Alipay::precreate(const std::string &orderNumber, std::int64_t amountCents, const std::string &subject,
    std::chrono::seconds qrExpiry) const
{
    QrCodeResult result;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(qrExpiry).count();
    const auto subjectLength = TextCodec::utf8Length(subject);
    if (!validOrderNumber(orderNumber))
        result.reason = "order number " + orderNumber + " is not 1 to 64 letters, digits or '_'";
    else if (amountCents < 1 || amountCents > mostCents)
        result.reason = "amount " + std::to_string(amountCents) + " cents is out of Alipay's range";
    else if (!subjectLength || *subjectLength == 0 || *subjectLength > mostSubjectCharacters)
        result.reason = "the subject must be 1 to 256 characters of UTF-8";
    else if (minutes < 1 || minutes > mostExpiryMinutes)
        result.reason = "the QR code's lifetime must be 1 minute to 15 days";
    if (!result.reason.empty())
        return result;

    json biz = json::object();
    biz["out_trade_no"] = orderNumber;
    biz["total_amount"] = TextCodec::yuan(amountCents);
    biz["subject"] = subject;
    biz["product_code"] = "FACE_TO_FACE_PAYMENT";
    biz["qr_code_timeout_express"] = std::to_string(minutes) + "m";
    const GatewayAnswer answer = callGateway(settings, *http, clock(), "alipay.trade.precreate", biz, true);
    if (!answer.ok) {
        result.reason = answer.reason;
        return result;
    }
    if (stringField(answer.response, "code") != "10000") {
        result.reason = "alipay.trade.precreate refused: " + describe(answer.response);
        return result;
    }
    const std::string echoed = stringField(answer.response, "out_trade_no");
    if (!echoed.empty() && echoed != orderNumber) {
        result.reason = "alipay.trade.precreate answered for order " + echoed;
        return result;
    }
    result.content = stringField(answer.response, "qr_code");
    if (result.content.empty()) {
        result.reason = "alipay.trade.precreate answered no qr_code";
        return result;
    }
    result.ok = true;
    return result;
}

TradeQueryResult Alipay::query(const std::string &orderNumber) const
{
    TradeQueryResult result;
    if (!validOrderNumber(orderNumber)) {
        result.reason = "order number " + orderNumber + " is not 1 to 64 letters, digits or '_'";
        return result;
    }
    const GatewayAnswer answer
        = callGateway(settings, *http, clock(), "alipay.trade.query", json { { "out_trade_no", orderNumber } }, false);
    if (!answer.ok) {
        result.reason = answer.reason;
        return result;
    }
    const json &response = answer.response;
    if (stringField(response, "code") != "10000") {
        if (stringField(response, "sub_code") == tradeNotExist) {
            result.ok = true; // nobody has scanned the code: unpaid
            return result;
        }
        result.reason = "alipay.trade.query refused: " + describe(response);
        return result;
    }
    if (stringField(response, "out_trade_no") != orderNumber) {
        result.reason = "alipay.trade.query answered for order " + stringField(response, "out_trade_no");
        return result;
    }
    result.state = stringField(response, "trade_status");
    result.providerTradeNo = stringField(response, "trade_no");
    const auto amount = TextCodec::cents(stringField(response, "total_amount"));
    if (result.state.empty() || !amount) {
        result.reason = "alipay.trade.query answered no trade_status or total_amount";
        return result;
    }
    result.amountCents = *amount;
    result.exists = true;
    result.paid = result.state == "TRADE_SUCCESS" || result.state == "TRADE_FINISHED";
    result.ok = true;
    return result;
}

CloseResult Alipay::close(const std::string &orderNumber) const
{
    CloseResult result;
    if (!validOrderNumber(orderNumber)) {
        result.reason = "order number " + orderNumber + " is not 1 to 64 letters, digits or '_'";
        return result;
    }
    const GatewayAnswer answer
        = callGateway(settings, *http, clock(), "alipay.trade.close", json { { "out_trade_no", orderNumber } }, false);
    if (!answer.ok) {
        result.reason = answer.reason;
        return result;
    }
    if (stringField(answer.response, "code") == "10000") {
        result.ok = true;
        result.existed = true;
    } else if (stringField(answer.response, "sub_code") == tradeNotExist) {
        result.ok = true; // never scanned: nothing to close, and the code dies with its lifetime
    } else {
        result.reason = "alipay.trade.close refused: " + describe(answer.response);
    }
    return result;
}

AlipayNotification Alipay::verifyNotification(std::string_view formBody) const
{
    AlipayNotification notification;
    const auto fields = TextCodec::formDecode(formBody);
    if (!fields) {
        notification.reason = "the notification is not a form";
        return notification;
    }
    std::vector<std::string> names;
    for (const auto &field : *fields)
        names.push_back(field.first);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
        notification.reason = "the notification names a field twice";
        return notification;
    }
    auto value = [&fields](std::string_view name) {
        for (const auto &field : *fields) {
            if (field.first == name)
                return field.second;
        }
        return std::string();
    };
    notification.orderNumber = value("out_trade_no");
    notification.tradeNo = value("trade_no");
    notification.tradeStatus = value("trade_status");

    const std::string sign = value("sign");
    if (sign.empty()) {
        notification.reason = "the notification is unsigned";
        return notification;
    }
    if (value("sign_type") != "RSA2") {
        notification.reason = "the notification's sign_type is not RSA2";
        return notification;
    }
    // Alipay signs every field of a notification but sign and sign_type.
    TextCodec::Fields signedFields;
    for (const auto &field : *fields) {
        if (field.first != "sign_type")
            signedFields.push_back(field);
    }
    if (!settings.alipayPublicKey.verify(signingString(signedFields), sign)) {
        notification.reason = "the notification's signature does not verify";
        return notification;
    }
    if (value("app_id") != settings.appId) {
        notification.reason = "the notification is for app " + value("app_id");
        return notification;
    }
    if (!settings.sellerId.empty() && value("seller_id") != settings.sellerId) {
        notification.reason = "the notification is for seller " + value("seller_id");
        return notification;
    }
    const auto amount = TextCodec::cents(value("total_amount"));
    if (notification.orderNumber.empty() || notification.tradeStatus.empty() || !amount) {
        notification.reason = "the notification lacks out_trade_no, trade_status or total_amount";
        return notification;
    }
    notification.amountCents = *amount;
    notification.verified = true;
    return notification;
}

std::string Alipay::signingString(const TextCodec::Fields &parameters)
{
    TextCodec::Fields kept;
    for (const auto &parameter : parameters) {
        if (parameter.first != "sign" && !parameter.second.empty())
            kept.push_back(parameter);
    }
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string text;
    for (const auto &[name, value] : kept) {
        if (!text.empty())
            text += '&';
        text += name;
        text += '=';
        text += value;
    }
    return text;
}

std::optional<std::string> Alipay::memberText(std::string_view body, std::string_view name)
{
    std::size_t at = skipSpace(body, 0);
    if (at >= body.size() || body[at] != '{')
        return std::nullopt;
    at = skipSpace(body, at + 1);
    std::optional<std::string> found;
    if (at < body.size() && body[at] == '}')
        return std::nullopt;
    while (at < body.size()) {
        if (body[at] != '"')
            return std::nullopt;
        const std::size_t keyEnd = skipString(body, at);
        if (keyEnd == std::string_view::npos)
            return std::nullopt;
        std::string key;
        try {
            key = json::parse(body.substr(at, keyEnd - at)).get<std::string>();
        } catch (const json::exception &) {
            return std::nullopt;
        }
        at = skipSpace(body, keyEnd);
        if (at >= body.size() || body[at] != ':')
            return std::nullopt;
        at = skipSpace(body, at + 1);
        const std::size_t valueEnd = skipValue(body, at);
        if (valueEnd == std::string_view::npos)
            return std::nullopt;
        if (key == name) {
            if (found)
                return std::nullopt; // which of the two did Alipay sign?
            found = std::string(body.substr(at, valueEnd - at));
        }
        at = skipSpace(body, valueEnd);
        if (at < body.size() && body[at] == ',') {
            at = skipSpace(body, at + 1);
            continue;
        }
        if (at < body.size() && body[at] == '}' && skipSpace(body, at + 1) == body.size())
            return found;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace shop::payments
