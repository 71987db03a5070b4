#include "merchant.h"

#include <httplib.h>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QTcpSocket>

namespace {

std::string readFile(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

std::string encoded(const std::string &text)
{
    return QByteArray::fromStdString(text).toPercentEncoding().toStdString();
}

} // namespace

Merchant::Merchant(const QString &folder, int port)
    : port(port)
{
    bool ok = false;
    payments = nlohmann::json::parse(readFile(folder + "/payments.json", &ok), nullptr, false);
    if (!ok || !payments.is_object() || !payments["alipay"].is_object() || !payments["wechatpay"].is_object()) {
        problem = "payments.json cannot be read";
        return;
    }
    const auto path = [&](const nlohmann::json &name) {
        return (folder + "/" + QString::fromStdString(name.is_string() ? name.get<std::string>() : "")).toStdString();
    };
    alipayAppKey = TestKey::readPrivate(path(payments["alipay"]["privateKeyFile"]));
    alipayPublicKey = TestKey::readPublic(path(payments["alipay"]["alipayPublicKeyFile"]));
    merchantKey = TestKey::readPrivate(path(payments["wechatpay"]["privateKeyFile"]));
    platformPublicKey = TestKey::readPublic(path(payments["wechatpay"]["platformPublicKeyFile"]));
    apiV3Key = readFile(QString::fromStdString(path(payments["wechatpay"]["apiV3KeyFile"])), &ok);
    if (!alipayAppKey.isValid() || !alipayPublicKey.isValid() || !merchantKey.isValid() || !platformPublicKey.isValid()
        || !ok)
        problem = "a key file named in payments.json cannot be read";
}

Merchant::Answer Merchant::send(const std::string &method, const std::string &target, const std::string &body,
    const std::string &contentType, const Headers &headers) const
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::milliseconds(readTimeoutMs));
    httplib::Headers sent;
    for (const auto &[name, value] : headers)
        sent.emplace(name, value);
    httplib::Result result = method == "GET"  ? client.Get(target, sent)
        : body.empty() && contentType.empty() ? client.Post(target, sent)
                                              : client.Post(target, sent, body, contentType);
    Answer answer;
    if (!result)
        return answer;
    answer.status = result->status;
    answer.body = result->body;
    for (const auto &[name, value] : result->headers)
        answer.headers[QByteArray::fromStdString(name).toLower().toStdString()] = value;
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

Merchant::Answer Merchant::get(const std::string &target, const Headers &headers) const
{
    return send("GET", target, "", "", headers);
}

Merchant::Answer Merchant::post(
    const std::string &target, const std::string &body, const std::string &contentType, const Headers &headers) const
{
    return send("POST", target, body, contentType, headers);
}

Merchant::Answer Merchant::exchange(const std::string &method, const std::string &target,
    const std::vector<std::string> &headerLines, const std::string &body) const
{
    std::string request
        = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    for (const std::string &line : headerLines)
        request += line + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Answer answer;
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(port));
    if (!socket.waitForConnected(readTimeoutMs))
        return answer;
    socket.write(request.data(), qint64(request.size()));
    QByteArray received;
    while (socket.waitForReadyRead(readTimeoutMs))
        received += socket.readAll();
    received += socket.readAll();
    const int end = received.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = received.left(end).split('\n');
    if (end < 0 || lines.isEmpty())
        return answer;
    answer.status = lines.front().split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            answer.headers[lines[i].left(colon).trimmed().toLower().toStdString()]
                = lines[i].mid(colon + 1).trimmed().toStdString();
    }
    answer.body = received.mid(end + 4).toStdString();
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

std::string Merchant::beijingTime(qint64 secondsFromNow)
{
    return QDateTime::currentDateTimeUtc()
        .addSecs(8 * 3600 + secondsFromNow)
        .toString("yyyy-MM-dd HH:mm:ss")
        .toStdString();
}

Merchant::Fields Merchant::alipayFields(
    const std::string &method, const nlohmann::json &biz, const std::string &notifyUrl) const
{
    Fields fields {
        { "app_id", alipay("appId") },
        { "method", method },
        { "format", "JSON" },
        { "charset", "utf-8" },
        { "sign_type", "RSA2" },
        { "timestamp", beijingTime() },
        { "version", "1.0" },
        { "biz_content", biz.dump() },
    };
    if (!notifyUrl.empty())
        fields["notify_url"] = notifyUrl;
    return fields;
}

std::string Merchant::alipaySigningText(const Fields &fields, const std::set<std::string> &leftOut)
{
    std::string text;
    for (const auto &[name, value] : fields) {
        if (value.empty() || leftOut.count(name))
            continue;
        text += (text.empty() ? "" : "&") + name + "=" + value;
    }
    return text;
}

void Merchant::signAlipay(Fields &fields) const
{
    fields.erase("sign");
    fields["sign"] = alipayAppKey.sign(alipaySigningText(fields, { "sign" }));
}

std::string Merchant::formEncode(const Fields &fields)
{
    std::string form;
    for (const auto &[name, value] : fields)
        form += (form.empty() ? "" : "&") + encoded(name) + "=" + encoded(value);
    return form;
}

Merchant::Fields Merchant::parseForm(const std::string &text)
{
    Fields fields;
    for (const QByteArray &pair : QByteArray::fromStdString(text).split('&')) {
        const int equals = pair.indexOf('=');
        auto decode
            = [](QByteArray part) { return QByteArray::fromPercentEncoding(part.replace('+', ' ')).toStdString(); };
        fields[decode(pair.left(equals))] = equals < 0 ? "" : decode(pair.mid(equals + 1));
    }
    return fields;
}

Merchant::Answer Merchant::postAlipay(const Fields &fields) const
{
    return post("/gateway.do", formEncode(fields), "application/x-www-form-urlencoded;charset=utf-8");
}

Merchant::Answer Merchant::getAlipay(const Fields &fields) const { return get("/gateway.do?" + formEncode(fields)); }

Merchant::Answer Merchant::callAlipay(
    const std::string &method, const nlohmann::json &biz, const std::string &notifyUrl) const
{
    Fields fields = alipayFields(method, biz, notifyUrl);
    signAlipay(fields);
    return postAlipay(fields);
}

std::string Merchant::nodeText(const std::string &body, const std::string &node)
{
    const std::string key = "\"" + node + "\":";
    const auto at = body.find(key);
    if (at == std::string::npos || at + key.size() >= body.size() || body[at + key.size()] != '{')
        return {};
    const std::size_t start = at + key.size();
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < body.size(); ++i) {
        const char c = body[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return body.substr(start, i - start + 1);
        }
    }
    return {};
}

bool Merchant::alipayAnswerVerifies(const Answer &answer, const std::string &node) const
{
    const std::string text = nodeText(answer.body, node);
    return !text.empty() && answer.json.is_object() && answer.json["sign"].is_string()
        && alipayPublicKey.verify(text, answer.json["sign"]);
}

bool Merchant::alipayNotificationVerifies(const Fields &form) const
{
    const auto sign = form.find("sign");
    return sign != form.end() && alipayPublicKey.verify(alipaySigningText(form, { "sign", "sign_type" }), sign->second);
}

Merchant::Answer Merchant::precreate(const std::string &outTradeNo, const std::string &amount,
    const std::string &subject, const std::string &notifyUrl) const
{
    return callAlipay("alipay.trade.precreate",
        { { "out_trade_no", outTradeNo }, { "total_amount", amount }, { "subject", subject } }, notifyUrl);
}

std::string Merchant::wechatAuthorization(const std::string &method, const std::string &target, const std::string &body,
    qint64 timestamp, const TestKey *key) const
{
    const std::string nonce
        = QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 16).toUpper().toStdString() + "593BEC0C930BF1AFEB40";
    const std::string message
        = method + "\n" + target + "\n" + std::to_string(timestamp) + "\n" + nonce + "\n" + body + "\n";
    const std::string signature = (key ? *key : merchantKey).sign(message);
    return "WECHATPAY2-SHA256-RSA2048 mchid=\"" + wechatpay("mchId") + "\",nonce_str=\"" + nonce + "\",signature=\""
        + signature + "\",timestamp=\"" + std::to_string(timestamp) + "\",serial_no=\"" + wechatpay("merchantSerial")
        + "\"";
}

Merchant::Answer Merchant::callWechat(
    const std::string &method, const std::string &target, const std::string &body) const
{
    const Headers headers {
        { "Accept", "application/json" },
        { "User-Agent", "quillmere-test" },
        { "Authorization", wechatAuthorization(method, target, body, QDateTime::currentSecsSinceEpoch()) },
    };
    return method == "GET" ? get(target, headers) : post(target, body, "application/json", headers);
}

bool Merchant::wechatAnswerVerifies(const Answer &answer) const
{
    const auto header = [&](const char *name) {
        const auto it = answer.headers.find(name);
        return it == answer.headers.end() ? std::string() : it->second;
    };
    const std::string message
        = header("wechatpay-timestamp") + "\n" + header("wechatpay-nonce") + "\n" + answer.body + "\n";
    return !header("wechatpay-timestamp").empty() && header("wechatpay-serial") == wechatpay("platformSerial")
        && platformPublicKey.verify(message, header("wechatpay-signature"));
}

bool Merchant::wechatNotificationVerifies(const NotifyReceiver::Received &received) const
{
    const auto header = [&](const char *name) {
        const auto it = received.headers.find(name);
        return it == received.headers.end() ? std::string() : it->second;
    };
    const std::string message
        = header("wechatpay-timestamp") + "\n" + header("wechatpay-nonce") + "\n" + received.body + "\n";
    return !header("wechatpay-timestamp").empty() && header("wechatpay-serial") == wechatpay("platformSerial")
        && platformPublicKey.verify(message, header("wechatpay-signature"));
}

nlohmann::json Merchant::openResource(const nlohmann::json &resource) const
{
    std::string sealed;
    std::string plain;
    if (!resource.is_object() || !resource["ciphertext"].is_string() || !resource["nonce"].is_string()
        || !resource["associated_data"].is_string()
        || !TestKey::fromBase64(resource["ciphertext"].get<std::string>(), sealed)
        || !TestKey::openAesGcm(apiV3Key, resource["nonce"], resource["associated_data"], sealed, plain))
        return nullptr;
    return nlohmann::json::parse(plain, nullptr, false);
}

Merchant::Answer Merchant::nativeOrder(
    const std::string &outTradeNo, int totalFen, const std::string &description, const std::string &notifyUrl) const
{
    const nlohmann::json body {
        { "appid", wechatpay("appId") },
        { "mchid", wechatpay("mchId") },
        { "description", description },
        { "out_trade_no", outTradeNo },
        { "notify_url", notifyUrl },
        { "amount", { { "total", totalFen }, { "currency", "CNY" } } },
    };
    return callWechat("POST", "/v3/pay/transactions/native", body.dump());
}

Merchant::Answer Merchant::queryOrder(const std::string &outTradeNo) const
{
    return callWechat("GET", "/v3/pay/transactions/out-trade-no/" + outTradeNo + "?mchid=" + wechatpay("mchId"));
}
