#include "wechatpaygateway.h"

#include "crypto.h"
#include "kit.h"
#include "timetext.h"
#include "webtext.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>

namespace paysim {

namespace {

    using ordered_json = nlohmann::ordered_json;

    const char *const scheme = "WECHATPAY2-SHA256-RSA2048";
    const char *const badAuthorization = "Http头Authorization值格式错误，请参考《微信支付商户REST API签名规则》";
    constexpr std::int64_t allowedSkew = 5 * 60;
    // A code_url stays valid for two hours; an order with no time_expire cannot be paid after that here.
    constexpr std::int64_t defaultLifetime = 2 * 3600;
    constexpr std::int64_t shortestLifetime = 60;

    ordered_json error(const std::string &code, const std::string &message, const std::string &field = "")
    {
        ordered_json body;
        body["code"] = code;
        body["message"] = message;
        if (!field.empty())
            body["detail"] = { { "field", field }, { "location", "body" } };
        return body;
    }

    std::string lowerCase(std::string text)
    {
        for (char &c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    std::string requestId()
    {
        std::string id;
        for (unsigned char byte : crypto::randomBytes(16)) {
            static const char digits[] = "0123456789abcdef";
            if (id.size() == 8 || id.size() == 13 || id.size() == 18 || id.size() == 23)
                id += '-';
            id += digits[byte >> 4];
            id += digits[byte & 15];
        }
        return id;
    }

    // The pairs of `mchid="…",nonce_str="…",…` after the scheme; false if the list is malformed or
    // names a pair twice.
    bool parsePairs(const std::string &text, std::map<std::string, std::string> &pairs)
    {
        std::size_t at = 0;
        const auto skip = [&](const char *characters) {
            while (at < text.size() && std::strchr(characters, text[at]))
                ++at;
        };
        while (true) {
            skip(" \t");
            const auto equals = text.find('=', at);
            if (equals == std::string::npos)
                return false;
            std::string name = text.substr(at, equals - at);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            at = equals + 1;
            skip(" \t");
            std::string value;
            if (at < text.size() && text[at] == '"') {
                const auto close = text.find('"', at + 1);
                if (close == std::string::npos)
                    return false;
                value = text.substr(at + 1, close - at - 1);
                at = close + 1;
            } else {
                const auto comma = text.find(',', at);
                value = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.pop_back();
                at = comma == std::string::npos ? text.size() : comma;
            }
            if (name.empty() || !pairs.emplace(name, value).second)
                return false;
            skip(" \t");
            if (at >= text.size())
                return true;
            if (text[at] != ',')
                return false;
            ++at;
        }
    }

    const std::string *stringField(const nlohmann::json &body, const char *name)
    {
        const auto it = body.find(name);
        return it != body.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
    }

} // namespace

WechatpayGateway::WechatpayGateway(const Kit &kit, TradeBook &book)
    : kit(kit)
    , book(book)
{
}

void WechatpayGateway::handle(const httplib::Request &request, httplib::Response &response) const
{
    static const std::regex order(R"(^/v3/pay/transactions/out-trade-no/([^/]+)$)");
    static const std::regex closing(R"(^/v3/pay/transactions/out-trade-no/([^/]+)/close$)");
    std::smatch match;
    Answer answer;
    if (auto refused = refusal(request))
        answer = *refused;
    else if (request.method == "POST" && request.path == "/v3/pay/transactions/native")
        answer = native(request.body);
    else if (request.method == "GET" && std::regex_match(request.path, match, order))
        answer = query(match[1], request.target);
    else if (request.method == "POST" && std::regex_match(request.path, match, closing))
        answer = close(match[1], request.body);
    else
        answer = { 404, error("NOT_FOUND", "请求的资源不存在") };

    const std::string text = answer.body.is_null()
        ? std::string()
        : answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.status = answer.status;
    // Errors are signed too: a client checks every answer before it trusts any.
    for (const auto &[name, value] : signedHeaders(text))
        response.set_header(name, value);
    response.set_header("Request-ID", requestId());
    if (!text.empty())
        response.set_content(text, "application/json; charset=utf-8");
}

std::optional<WechatpayGateway::Answer> WechatpayGateway::refusal(const httplib::Request &request) const
{
    if (request.get_header_value("Accept").empty() || request.get_header_value("User-Agent").empty())
        return Answer { 400, error("INVALID_REQUEST", "Http头缺少Accept或User-Agent") };
    if (request.method == "POST"
        && lowerCase(request.get_header_value("Content-Type")).rfind("application/json", 0) != 0)
        return Answer { 400, error("INVALID_REQUEST", "Http头Content-Type值必须为application/json") };

    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.empty())
        return Answer { 401, error("SIGN_ERROR", "缺少Http头Authorization") };
    const auto space = authorization.find(' ');
    if (space == std::string::npos || authorization.substr(0, space) != scheme)
        return Answer { 401, error("SIGN_ERROR", "Http头Authorization认证类型不正确") };
    std::map<std::string, std::string> pairs;
    if (!parsePairs(authorization.substr(space + 1), pairs))
        return Answer { 401, error("SIGN_ERROR", badAuthorization) };
    for (const char *name : { "mchid", "nonce_str", "signature", "timestamp", "serial_no" }) {
        if (pairs[name].empty())
            return Answer { 401, error("SIGN_ERROR", badAuthorization) };
    }
    if (pairs["mchid"] != kit.wechatMchId)
        return Answer { 401, error("SIGN_ERROR", "Http头Authorization中的mchid无效") };
    if (pairs["serial_no"] != kit.merchantSerial)
        return Answer { 401, error("SIGN_ERROR", "商户证书序列号有误，请使用签名私钥匹配的证书序列号") };
    const std::string &timestamp = pairs["timestamp"];
    static const std::regex digits(R"(^\d{1,12}$)");
    if (!std::regex_match(timestamp, digits))
        return Answer { 401, error("SIGN_ERROR", badAuthorization) };
    const std::int64_t skew = std::stoll(timestamp) - nowSeconds();
    if (skew > allowedSkew || skew < -allowedSkew)
        return Answer { 401, error("SIGN_ERROR", "Http头Authorization中的timestamp与当前时间相差超过5分钟") };
    const std::string message = request.method + "\n" + request.target + "\n" + timestamp + "\n" + pairs["nonce_str"]
        + "\n" + request.body + "\n";
    if (!kit.merchantKey.verify(message, pairs["signature"]))
        return Answer { 401, error("SIGN_ERROR", "签名错误，请检查后再试") };

    const std::string serial = request.get_header_value("Wechatpay-Serial");
    if (!serial.empty() && serial != kit.platformSerial)
        return Answer { 400, error("INVALID_REQUEST", "Http头Wechatpay-Serial不是当前的微信支付公钥ID") };
    if (utf8Length(request.body) < 0 || hasFourByteUtf8(request.body))
        return Answer { 400, error("PARAM_ERROR", "请求中有不支持的字符：只接受一至三个字节的 UTF-8 字符") };
    return std::nullopt;
}

WechatpayGateway::Answer WechatpayGateway::native(const std::string &text) const
{
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object())
        return { 400, error("PARAM_ERROR", "请求体应为 JSON 对象") };
    const auto missing = [](const char *name) {
        return Answer { 400,
            error("PARAM_ERROR", std::string("缺少参数或类型不对：") + name, std::string("/") + name) };
    };
    for (const char *name : { "appid", "mchid", "description", "out_trade_no", "notify_url" }) {
        if (!stringField(body, name))
            return missing(name);
    }
    if (*stringField(body, "mchid") != kit.wechatMchId)
        return { 400, error("MCH_NOT_EXISTS", "商户号不存在") };
    if (*stringField(body, "appid") != kit.wechatAppId)
        return { 400, error("APPID_MCHID_NOT_MATCH", "AppID和mch_id不匹配") };

    const std::string description = *stringField(body, "description");
    const long descriptionLength = utf8Length(description);
    if (descriptionLength < 1 || descriptionLength > 127)
        return { 400, error("PARAM_ERROR", "description 应为 1 到 127 个字符", "/description") };
    const std::string outTradeNo = *stringField(body, "out_trade_no");
    static const std::regex tradeNumber(R"(^[0-9A-Za-z_|*\-]{6,32}$)");
    if (!std::regex_match(outTradeNo, tradeNumber))
        return { 400, error("PARAM_ERROR", "out_trade_no 应为 6 到 32 个数字、字母或 _-|*", "/out_trade_no") };
    const std::string notifyUrl = *stringField(body, "notify_url");
    static const std::regex address(R"(^https?://[^/?#\s]+(/[^?#\s]*)?$)");
    if (notifyUrl.size() > 255 || !std::regex_match(notifyUrl, address))
        return { 400, error("PARAM_ERROR", "notify_url 应为不带查询串的 http(s) 地址", "/notify_url") };
    std::string attach;
    if (body.contains("attach")) {
        if (!stringField(body, "attach") || utf8Length(*stringField(body, "attach")) > 128)
            return { 400, error("PARAM_ERROR", "attach 至多 128 个字符", "/attach") };
        attach = *stringField(body, "attach");
    }
    const auto amount = body.find("amount");
    if (amount == body.end() || !amount->is_object())
        return missing("amount");
    const auto total = amount->find("total");
    if (total == amount->end() || !total->is_number_integer() || total->get<std::int64_t>() <= 0)
        return { 400, error("PARAM_ERROR", "amount.total 应为大于 0 的整数（分）", "/amount/total") };
    if (amount->contains("currency") && (*amount)["currency"] != "CNY")
        return { 400, error("PARAM_ERROR", "amount.currency 只能是 CNY", "/amount/currency") };

    const std::int64_t now = nowSeconds();
    std::int64_t expiresAt = now + defaultLifetime;
    if (body.contains("time_expire")) {
        if (!stringField(body, "time_expire") || !parseRfc3339(*stringField(body, "time_expire"), expiresAt))
            return { 400,
                error("PARAM_ERROR", "time_expire 应为 RFC 3339 时间，如 2015-05-20T13:29:35+08:00", "/time_expire") };
        // Sooner than a minute after ordering is taken as a minute after ordering.
        expiresAt = std::max(expiresAt, now + shortestLifetime);
    }

    Trade trade;
    trade.provider = Provider::Wechatpay;
    trade.outTradeNo = outTradeNo;
    trade.subject = description;
    trade.totalFen = total->get<std::int64_t>();
    trade.notifyUrl = notifyUrl;
    trade.attach = attach;
    trade.createdAt = now;
    trade.expiresAt = expiresAt;
    const auto [kept, added] = book.insert(trade);
    if (!added) {
        if (kept.state == Trade::State::Paid)
            return { 400, error("ORDERPAID", "该订单已支付") };
        if (kept.state == Trade::State::Closed)
            return { 400, error("ORDER_CLOSED", "订单已关闭") };
        if (kept.totalFen != trade.totalFen || kept.subject != trade.subject || kept.notifyUrl != trade.notifyUrl
            || kept.attach != trade.attach)
            return { 403, error("OUT_TRADE_NO_USED", "商户订单号重复") };
    }
    ordered_json answer;
    answer["code_url"] = baseUrl + "/scan/wechatpay/" + percentEncode(outTradeNo);
    return { 200, answer };
}

WechatpayGateway::Answer WechatpayGateway::query(const std::string &outTradeNo, const std::string &target) const
{
    std::map<std::string, std::string> parameters;
    const auto question = target.find('?');
    if (question != std::string::npos)
        parseForm(target.substr(question + 1), parameters);
    if (parameters["mchid"].empty())
        return { 400, error("PARAM_ERROR", "缺少参数mchid") };
    if (parameters["mchid"] != kit.wechatMchId)
        return { 400, error("MCH_NOT_EXISTS", "商户号不存在") };
    const auto trade = book.find(Provider::Wechatpay, outTradeNo);
    if (!trade)
        return { 404, error("ORDER_NOT_EXIST", "订单不存在") };
    return { 200, transaction(*trade) };
}

WechatpayGateway::Answer WechatpayGateway::close(const std::string &outTradeNo, const std::string &text) const
{
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !stringField(body, "mchid"))
        return { 400, error("PARAM_ERROR", "缺少参数mchid", "/mchid") };
    if (*stringField(body, "mchid") != kit.wechatMchId)
        return { 400, error("MCH_NOT_EXISTS", "商户号不存在") };
    bool paid = false;
    const auto trade = book.update(Provider::Wechatpay, outTradeNo, [&paid](Trade &kept) {
        paid = kept.state == Trade::State::Paid;
        if (!paid)
            kept.state = Trade::State::Closed;
    });
    if (!trade)
        return { 404, error("ORDER_NOT_EXIST", "订单不存在") };
    if (paid)
        return { 400, error("ORDERPAID", "订单已支付") };
    return { 204, nullptr };
}

ordered_json WechatpayGateway::transaction(const Trade &trade) const
{
    const bool paid = trade.state == Trade::State::Paid;
    ordered_json amount;
    amount["currency"] = "CNY";
    amount["payer_currency"] = "CNY";
    if (paid)
        amount["payer_total"] = trade.totalFen;
    amount["total"] = trade.totalFen;

    ordered_json body;
    body["amount"] = amount;
    body["appid"] = kit.wechatAppId;
    if (!trade.attach.empty())
        body["attach"] = trade.attach;
    if (paid)
        body["bank_type"] = "OTHERS";
    body["mchid"] = kit.wechatMchId;
    body["out_trade_no"] = trade.outTradeNo;
    if (paid) {
        body["payer"] = { { "openid", trade.buyerId } };
        body["promotion_detail"] = ordered_json::array();
        body["success_time"] = rfc3339(trade.paidAt);
    }
    body["trade_state"] = paid ? "SUCCESS" : trade.state == Trade::State::Closed ? "CLOSED" : "NOTPAY";
    body["trade_state_desc"] = paid ? "支付成功" : trade.state == Trade::State::Closed ? "订单已关闭" : "订单未支付";
    if (paid) {
        body["trade_type"] = "NATIVE";
        body["transaction_id"] = trade.providerTradeNo;
    }
    return body;
}

WechatpayGateway::Headers WechatpayGateway::signedHeaders(const std::string &body) const
{
    const std::string timestamp = std::to_string(nowSeconds());
    const std::string nonce = crypto::randomText(32, "0123456789abcdef");
    return {
        { "Wechatpay-Timestamp", timestamp },
        { "Wechatpay-Nonce", nonce },
        { "Wechatpay-Signature", kit.platformKey.sign(timestamp + "\n" + nonce + "\n" + body + "\n") },
        { "Wechatpay-Serial", kit.platformSerial },
        { "Wechatpay-Signature-Type", scheme },
    };
}

void WechatpayGateway::pay(Trade &trade)
{
    trade.providerTradeNo = "4200" + crypto::randomDigits(6) + beijingDate(trade.paidAt) + crypto::randomDigits(10);
    trade.buyerId = "oPaySim" + crypto::randomAlphanumeric(21);
}

Delivery WechatpayGateway::notification(const Trade &trade) const
{
    const std::string plain = transaction(trade).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string nonce = crypto::randomAlphanumeric(12);
    ordered_json resource;
    resource["original_type"] = "transaction";
    resource["algorithm"] = "AEAD_AES_256_GCM";
    resource["ciphertext"] = crypto::base64(crypto::aes256GcmSeal(kit.apiV3Key, nonce, "transaction", plain));
    resource["associated_data"] = "transaction";
    resource["nonce"] = nonce;
    ordered_json event;
    event["id"] = trade.notificationId;
    event["create_time"] = rfc3339(nowSeconds());
    event["resource_type"] = "encrypt-resource";
    event["event_type"] = "TRANSACTION.SUCCESS";
    event["summary"] = "支付成功";
    event["resource"] = resource;

    Delivery delivery;
    delivery.provider = Provider::Wechatpay;
    delivery.outTradeNo = trade.outTradeNo;
    delivery.url = trade.notifyUrl;
    delivery.contentType = "application/json";
    delivery.body = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string body = delivery.body;
    delivery.headers = [this, body] { return signedHeaders(body); };
    delivery.accepts = [](int status, const std::string &) { return status == 200 || status == 204; };
    return delivery;
}

} // namespace paysim
