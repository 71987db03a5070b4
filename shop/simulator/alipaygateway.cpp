#include "alipaygateway.h"

#include "crypto.h"
#include "kit.h"
#include "timetext.h"
#include "webtext.h"

#include <httplib.h>

#include <limits>
#include <regex>

namespace paysim {

namespace {

    using ordered_json = nlohmann::ordered_json;

    const char *const signatureFailure
        = "验签出错，建议检查签名字符串或签名私钥与应用公钥是否匹配，网关生成的验签字符串为：";
    constexpr std::int64_t defaultLifetime = 2 * 3600;

    ordered_json success()
    {
        ordered_json content;
        content["code"] = "10000";
        content["msg"] = "Success";
        return content;
    }

    // Alipay's gateway codes: 40001 a common parameter is missing, 40002 one is wrong, 40004 the
    // business call failed.
    ordered_json failure(const std::string &code, const std::string &subCode, const std::string &subMsg)
    {
        ordered_json content;
        content["code"] = code;
        content["msg"] = code == "40001" ? "Missing Required Arguments"
            : code == "40002"            ? "Invalid Arguments"
                                         : "Business Failed";
        content["sub_code"] = subCode;
        content["sub_msg"] = subMsg;
        return content;
    }

    ordered_json invalidParameter(const std::string &why)
    {
        return failure("40004", "ACQ.INVALID_PARAMETER", "参数无效：" + why);
    }

    std::string textOf(const nlohmann::json &biz, const char *name)
    {
        const auto it = biz.find(name);
        return it != biz.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    // Yuan with at most two decimals, as a string or a JSON number, into fen.
    bool parseYuan(const nlohmann::json &value, std::int64_t &fen)
    {
        std::string text;
        if (value.is_string())
            text = value.get<std::string>();
        else if (value.is_number() && !value.is_boolean())
            text = value.dump();
        else
            return false;
        static const std::regex pattern(R"(^(0|[1-9]\d{0,8})(?:\.(\d{1,2}))?$)");
        std::smatch match;
        if (!std::regex_match(text, match, pattern))
            return false;
        std::string cents = match[2].matched ? match[2].str() : "0";
        if (cents.size() == 1)
            cents += '0';
        fen = std::stoll(match[1].str()) * 100 + std::stoll(cents);
        return fen >= 1 && fen <= 10000000000LL;
    }

    std::string yuan(std::int64_t fen)
    {
        const std::string cents = std::to_string(fen % 100);
        return std::to_string(fen / 100) + "." + (cents.size() == 1 ? "0" + cents : cents);
    }

    // "90m", "2h", "3d" or "1c" (until the day ends) from now; false when malformed or outside 1m to 15d.
    bool expiryFrom(const std::string &text, std::int64_t now, std::int64_t &expiresAt)
    {
        static const std::regex pattern(R"(^([1-9]\d{0,5})([mhdc])$)");
        std::smatch match;
        if (!std::regex_match(text, match, pattern))
            return false;
        const std::int64_t count = std::stoll(match[1].str());
        const char unit = match[2].str()[0];
        if (unit == 'c') {
            expiresAt = nextBeijingMidnight(now);
            return count == 1;
        }
        const std::int64_t seconds = count * (unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400);
        expiresAt = now + seconds;
        return seconds <= 15 * 86400;
    }

    std::string tradeStatus(const Trade &trade, std::int64_t now)
    {
        if (trade.state == Trade::State::Paid)
            return "TRADE_SUCCESS";
        if (trade.state == Trade::State::Closed || trade.expired(now))
            return "TRADE_CLOSED";
        return "WAIT_BUYER_PAY";
    }

    // Alipay's signing text: the fields sorted by name, empty ones left out, raw values joined k=v&k=v.
    std::string signingText(
        const std::map<std::string, std::string> &fields, std::initializer_list<const char *> skipped)
    {
        std::string text;
        for (const auto &[name, value] : fields) {
            bool skip = value.empty();
            for (const char *name2 : skipped)
                skip = skip || name == name2;
            if (skip)
                continue;
            if (!text.empty())
                text += '&';
            text += name + '=' + value;
        }
        return text;
    }

    bool equalsIgnoringCase(const std::string &a, const std::string &b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }

} // namespace

AlipayGateway::AlipayGateway(const Kit &kit, TradeBook &book)
    : kit(kit)
    , book(book)
{
}

void AlipayGateway::handle(const httplib::Request &request, httplib::Response &response) const
{
    // Alipay takes the parameters from the query string and the form body alike.
    Params params;
    const auto question = request.target.find('?');
    if (question != std::string::npos)
        parseForm(request.target.substr(question + 1), params);
    if (request.method == "POST"
        && request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
        parseForm(request.body, params);

    const auto field = [&params](const char *name) {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string method = field("method");
    const bool known
        = method == "alipay.trade.precreate" || method == "alipay.trade.query" || method == "alipay.trade.close";
    std::string node = "error_response";
    if (known) {
        node = method + "_response";
        for (char &c : node)
            c = c == '.' ? '_' : c;
    }
    const auto reply = [&](const ordered_json &content) {
        response.status = 200;
        response.set_content(answer(node, content), "application/json;charset=utf-8");
    };

    if (method.empty())
        return reply(failure("40001", "isv.missing-method", "缺少方法名参数"));
    if (!known)
        return reply(failure("40002", "isv.invalid-method", "不存在的方法名"));
    if (field("app_id").empty())
        return reply(failure("40001", "isv.missing-app-id", "缺少AppID参数"));
    if (field("app_id") != kit.alipayAppId)
        return reply(failure("40002", "isv.invalid-app-id", "无效的AppID参数"));
    if (field("sign").empty())
        return reply(failure("40001", "isv.missing-signature", "缺少签名参数"));
    if (field("sign_type").empty())
        return reply(failure("40001", "isv.missing-signature-type", "缺少签名类型参数"));
    if (field("sign_type") != "RSA2")
        return reply(failure("40002", "isv.invalid-signature-type", "无效的签名类型：模拟器只接受 RSA2"));
    std::int64_t sentAt = 0;
    if (field("timestamp").empty())
        return reply(failure("40001", "isv.missing-timestamp", "缺少时间戳参数"));
    if (!parseBeijingTime(field("timestamp"), sentAt))
        return reply(failure("40002", "isv.invalid-timestamp", "非法的时间戳参数：应为 yyyy-MM-dd HH:mm:ss"));
    if (field("version").empty())
        return reply(failure("40001", "isv.missing-version", "缺少版本参数"));
    if (field("version") != "1.0")
        return reply(failure("40002", "isv.invalid-parameter", "参数无效：version 应为 1.0"));
    if (!equalsIgnoringCase(field("charset"), "utf-8"))
        return reply(failure("40002", "isv.invalid-charset", "字符集错误：模拟器只接受 utf-8"));
    if (!field("format").empty() && !equalsIgnoringCase(field("format"), "json"))
        return reply(failure("40002", "isv.invalid-format", "无效的数据格式"));
    const std::string signedText = signingText(params, { "sign" });
    if (!kit.alipayAppKey.verify(signedText, field("sign")))
        return reply(failure("40002", "isv.invalid-signature", signatureFailure + signedText));

    const auto biz = nlohmann::json::parse(field("biz_content"), nullptr, false);
    if (!biz.is_object())
        return reply(invalidParameter("biz_content 应为 JSON 对象"));
    // The notification address is a common parameter; inside biz_content Alipay would never see it.
    if (biz.contains("notify_url"))
        return reply(invalidParameter("notify_url 是公共请求参数，不能放在 biz_content 中"));

    if (method == "alipay.trade.precreate")
        return reply(precreate(biz, params));
    if (method == "alipay.trade.query")
        return reply(query(biz));
    return reply(close(biz));
}

ordered_json AlipayGateway::precreate(const nlohmann::json &biz, const Params &params) const
{
    const std::int64_t now = nowSeconds();
    static const std::regex tradeNumber(R"(^[A-Za-z0-9_]{1,64}$)");
    const std::string outTradeNo = textOf(biz, "out_trade_no");
    if (!std::regex_match(outTradeNo, tradeNumber))
        return invalidParameter("out_trade_no 应为 1 到 64 个字母、数字或下划线");
    std::int64_t fen = 0;
    if (!biz.contains("total_amount") || !parseYuan(biz["total_amount"], fen))
        return invalidParameter("total_amount 应为 0.01 到 100000000 元，至多两位小数");
    const std::string subject = textOf(biz, "subject");
    const long subjectLength = utf8Length(subject);
    if (subjectLength < 1 || subjectLength > 256)
        return invalidParameter("subject 应为 1 到 256 个字符");
    std::int64_t expiresAt = now + defaultLifetime;
    for (const char *name : { "timeout_express", "qr_code_timeout_express" }) {
        if (biz.contains(name) && !(biz[name].is_string() && expiryFrom(biz[name].get<std::string>(), now, expiresAt)))
            return invalidParameter(std::string(name) + " 应为 1m 到 15d，如 90m、2h、1d 或 1c");
    }

    Trade trade;
    trade.provider = Provider::Alipay;
    trade.outTradeNo = outTradeNo;
    trade.subject = subject;
    trade.totalFen = fen;
    const auto notifyUrl = params.find("notify_url");
    trade.notifyUrl = notifyUrl == params.end() ? "" : notifyUrl->second;
    trade.createdAt = now;
    trade.expiresAt = expiresAt;
    const auto [kept, added] = book.insert(trade);
    if (!added) {
        if (kept.state == Trade::State::Paid)
            return failure("40004", "ACQ.TRADE_HAS_SUCCESS", "交易已被支付");
        if (kept.state == Trade::State::Closed)
            return failure("40004", "ACQ.TRADE_HAS_CLOSE", "交易已经关闭");
        if (kept.totalFen != fen || kept.subject != subject)
            return failure("40004", "ACQ.CONTEXT_INCONSISTENT", "交易信息被篡改");
    }
    ordered_json content = success();
    content["out_trade_no"] = outTradeNo;
    content["qr_code"] = baseUrl + "/scan/alipay/" + percentEncode(outTradeNo);
    return content;
}

std::optional<Trade> AlipayGateway::named(const nlohmann::json &biz) const
{
    const std::string outTradeNo = textOf(biz, "out_trade_no");
    const std::string tradeNo = textOf(biz, "trade_no");
    std::optional<Trade> trade;
    if (!outTradeNo.empty()) {
        trade = book.find(Provider::Alipay, outTradeNo);
    } else {
        for (auto &candidate : book.recent(std::numeric_limits<std::size_t>::max())) {
            if (candidate.provider == Provider::Alipay && candidate.providerTradeNo == tradeNo)
                trade = candidate;
        }
    }
    if (trade && !trade->scanned)
        return std::nullopt;
    return trade;
}

ordered_json AlipayGateway::query(const nlohmann::json &biz) const
{
    if (textOf(biz, "out_trade_no").empty() && textOf(biz, "trade_no").empty())
        return invalidParameter("out_trade_no 与 trade_no 不能同时为空");
    const auto trade = named(biz);
    if (!trade)
        return failure("40004", "ACQ.TRADE_NOT_EXIST", "交易不存在");
    const bool paid = trade->state == Trade::State::Paid;
    ordered_json content = success();
    content["trade_no"] = trade->providerTradeNo;
    content["out_trade_no"] = trade->outTradeNo;
    content["buyer_logon_id"] = trade->buyerLogonId;
    content["trade_status"] = tradeStatus(*trade, nowSeconds());
    content["total_amount"] = yuan(trade->totalFen);
    content["receipt_amount"] = paid ? yuan(trade->totalFen) : "0.00";
    content["buyer_pay_amount"] = paid ? yuan(trade->totalFen) : "0.00";
    content["point_amount"] = "0.00";
    content["invoice_amount"] = paid ? yuan(trade->totalFen) : "0.00";
    if (paid)
        content["send_pay_date"] = beijingTime(trade->paidAt);
    content["buyer_user_id"] = trade->buyerId;
    return content;
}

ordered_json AlipayGateway::close(const nlohmann::json &biz) const
{
    if (textOf(biz, "out_trade_no").empty() && textOf(biz, "trade_no").empty())
        return invalidParameter("out_trade_no 与 trade_no 不能同时为空");
    const auto trade = named(biz);
    if (!trade)
        return failure("40004", "ACQ.TRADE_NOT_EXIST", "交易不存在");
    bool closed = false;
    book.update(Provider::Alipay, trade->outTradeNo, [&closed](Trade &kept) {
        if (kept.state == Trade::State::Waiting) {
            kept.state = Trade::State::Closed;
            closed = true;
        }
    });
    if (!closed)
        return failure("40004", "ACQ.TRADE_STATUS_ERROR", "交易状态不合法");
    ordered_json content = success();
    content["trade_no"] = trade->providerTradeNo;
    content["out_trade_no"] = trade->outTradeNo;
    return content;
}

std::string AlipayGateway::answer(const std::string &node, const ordered_json &content) const
{
    const std::string text = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "{\"" + node + "\":" + text + ",\"sign\":\"" + kit.alipayKey.sign(text) + "\"}";
}

void AlipayGateway::scan(Trade &trade, std::int64_t now)
{
    if (trade.scanned)
        return;
    trade.scanned = true;
    trade.scannedAt = now;
    trade.providerTradeNo = beijingDate(now) + "22001" + crypto::randomDigits(15);
    trade.buyerId = "2088" + crypto::randomDigits(12);
    trade.buyerLogonId = "138****" + crypto::randomDigits(4);
}

Delivery AlipayGateway::notification(const Trade &trade) const
{
    const std::string amount = yuan(trade.totalFen);
    std::map<std::string, std::string> fields {
        { "notify_time", beijingTime(nowSeconds()) },
        { "notify_type", "trade_status_sync" },
        { "notify_id", trade.notificationId },
        { "app_id", kit.alipayAppId },
        { "auth_app_id", kit.alipayAppId },
        { "charset", "utf-8" },
        { "version", "1.0" },
        { "sign_type", "RSA2" },
        { "trade_no", trade.providerTradeNo },
        { "out_trade_no", trade.outTradeNo },
        { "buyer_id", trade.buyerId },
        { "buyer_logon_id", trade.buyerLogonId },
        { "seller_id", kit.alipaySellerId },
        { "trade_status", "TRADE_SUCCESS" },
        { "total_amount", amount },
        { "receipt_amount", amount },
        { "invoice_amount", amount },
        { "buyer_pay_amount", amount },
        { "point_amount", "0.00" },
        { "gmt_create", beijingTime(trade.scannedAt) },
        { "gmt_payment", beijingTime(trade.paidAt) },
        { "subject", trade.subject },
        { "fund_bill_list", "[{\"amount\":\"" + amount + "\",\"fundChannel\":\"ALIPAYACCOUNT\"}]" },
    };
    // Unlike a request, a notification's signing text leaves out sign_type as well as sign.
    fields["sign"] = kit.alipayKey.sign(signingText(fields, { "sign", "sign_type" }));

    Delivery delivery;
    delivery.provider = Provider::Alipay;
    delivery.outTradeNo = trade.outTradeNo;
    delivery.url = trade.notifyUrl;
    delivery.contentType = "application/x-www-form-urlencoded; charset=utf-8";
    delivery.body = formEncode(fields);
    delivery.accepts = [](int status, const std::string &body) { return status == 200 && body == "success"; };
    return delivery;
}

} // namespace paysim
