#include "merchant.h"
#include "notifyreceiver.h"
#include "paysimprocess.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using nlohmann::json;

// quillmere-paysim as WeChat Pay's APIv3: the checks of a request, the signed answers, an order's
// life, and the encrypted notification of a payment.
class TestPaysimWechatpay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void checksRequests_data();
    void checksRequests();
    void orderCanBeClosed();
    void paysAndNotifies();
    void retriesUntilAccepted_data();
    void retriesUntilAccepted();
    void paidOrderStaysPaid();
    void expiryIsAtLeastAMinute();
    void expiredOrderCannotBePaid();

private:
    json settledTrade(const std::string &outTradeNo);
    // The answer's body if it is signed as WeChat Pay signs, carries a Request-ID and is recent; null otherwise.
    json signedBody(const Merchant::Answer &answer);

    QTemporaryDir home;
    std::unique_ptr<PaysimProcess> paysim;
    std::unique_ptr<Merchant> merchant;
    NotifyReceiver receiver;
    int serial = 0;
};

namespace {

constexpr int waitMs = 15000;
const char *const nativePath = "/v3/pay/transactions/native";

std::string repeated(const std::string &text, int count)
{
    std::string result;
    for (int i = 0; i < count; ++i)
        result += text;
    return result;
}

} // namespace

void TestPaysimWechatpay::initTestCase()
{
    QVERIFY(home.isValid());
    QVERIFY(receiver.isRunning());
    paysim = std::make_unique<PaysimProcess>(
        home.path(), QStringList { "--notify-tries", "4", "--notify-retry-ms", "50" });
    QVERIFY2(paysim->waitUntilListening(), qPrintable("first line: " + paysim->firstLine()));
    merchant = std::make_unique<Merchant>(home.path(), paysim->port());
    QVERIFY2(merchant->problem.isEmpty(), qPrintable(merchant->problem));
}

void TestPaysimWechatpay::cleanupTestCase()
{
    if (paysim)
        QVERIFY(paysim->stopWith(SIGTERM, waitMs));
}

json TestPaysimWechatpay::signedBody(const Merchant::Answer &answer)
{
    if (!merchant->wechatAnswerVerifies(answer) || answer.headers.count("request-id") == 0
        || answer.headers.at("request-id").empty())
        return nullptr;
    const qint64 age = QDateTime::currentSecsSinceEpoch() - std::stoll(answer.headers.at("wechatpay-timestamp"));
    if (age < -300 || age > 300)
        return nullptr;
    return answer.body.empty() ? json::object() : answer.json;
}

json TestPaysimWechatpay::settledTrade(const std::string &outTradeNo)
{
    QDeadlineTimer deadline(waitMs);
    do {
        auto trades = merchant->get("/control/trades");
        for (const json &trade : trades.json["trades"]) {
            if (trade["provider"] == "wechatpay" && trade["outTradeNo"] == outTradeNo && trade["notifying"] == false)
                return trade;
        }
        QTest::qSleep(20);
    } while (!deadline.hasExpired());
    return nullptr;
}

void TestPaysimWechatpay::checksRequests_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("tweak");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    QTest::newRow("valid") << "native"
                           << "none" << 200 << "";
    QTest::newRow("number with _-|*") << "native"
                                      << "symbols" << 200 << "";
    QTest::newRow("127 Chinese characters") << "native"
                                            << "127 characters" << 200 << "";
    QTest::newRow("time_expire in RFC 3339") << "native"
                                             << "time_expire" << 200 << "";
    QTest::newRow("Wechatpay-Serial of the kit") << "native"
                                                 << "own serial header" << 200 << "";
    QTest::newRow("no Accept") << "native"
                               << "no Accept" << 400 << "INVALID_REQUEST";
    QTest::newRow("no User-Agent") << "native"
                                   << "no User-Agent" << 400 << "INVALID_REQUEST";
    QTest::newRow("Content-Type text/plain") << "native"
                                             << "text/plain" << 400 << "INVALID_REQUEST";
    QTest::newRow("no Authorization") << "native"
                                      << "no Authorization" << 401 << "SIGN_ERROR";
    QTest::newRow("other scheme") << "native"
                                  << "other scheme" << 401 << "SIGN_ERROR";
    QTest::newRow("Authorization without a nonce") << "native"
                                                   << "no nonce" << 401 << "SIGN_ERROR";
    QTest::newRow("mchid of another merchant") << "native"
                                               << "other mchid" << 401 << "SIGN_ERROR";
    QTest::newRow("serial of another certificate") << "native"
                                                   << "other serial" << 401 << "SIGN_ERROR";
    QTest::newRow("timestamp ten minutes old") << "native"
                                               << "old" << 401 << "SIGN_ERROR";
    QTest::newRow("timestamp ten minutes ahead") << "native"
                                                 << "ahead" << 401 << "SIGN_ERROR";
    QTest::newRow("signature of other text") << "native"
                                             << "other text" << 401 << "SIGN_ERROR";
    QTest::newRow("signature without the final newline") << "native"
                                                         << "no final newline" << 401 << "SIGN_ERROR";
    QTest::newRow("signed with the Alipay app key") << "native"
                                                    << "other key" << 401 << "SIGN_ERROR";
    QTest::newRow("body changed after signing") << "native"
                                                << "changed" << 401 << "SIGN_ERROR";
    QTest::newRow("Wechatpay-Serial of another key") << "native"
                                                     << "other serial header" << 400 << "INVALID_REQUEST";
    QTest::newRow("appid of another app") << "native"
                                          << "other appid" << 400 << "APPID_MCHID_NOT_MATCH";
    QTest::newRow("mchid of another merchant in the body") << "native"
                                                           << "body mchid" << 400 << "MCH_NOT_EXISTS";
    QTest::newRow("out_trade_no of 5") << "native"
                                       << "5 characters" << 400 << "PARAM_ERROR";
    QTest::newRow("out_trade_no of 33") << "native"
                                        << "33 characters" << 400 << "PARAM_ERROR";
    QTest::newRow("out_trade_no with a dot") << "native"
                                             << "dot" << 400 << "PARAM_ERROR";
    QTest::newRow("description of 128") << "native"
                                        << "128 characters" << 400 << "PARAM_ERROR";
    QTest::newRow("description with an emoji") << "native"
                                               << "emoji" << 400 << "PARAM_ERROR";
    QTest::newRow("total of 0") << "native"
                                << "total 0" << 400 << "PARAM_ERROR";
    QTest::newRow("total as a string") << "native"
                                       << "total string" << 400 << "PARAM_ERROR";
    QTest::newRow("no notify_url") << "native"
                                   << "no notify_url" << 400 << "PARAM_ERROR";
    QTest::newRow("notify_url with a query") << "native"
                                             << "notify_url query" << 400 << "PARAM_ERROR";
    QTest::newRow("time_expire not RFC 3339") << "native"
                                              << "time_expire space" << 400 << "PARAM_ERROR";
    QTest::newRow("query of an unknown order") << "query"
                                               << "none" << 404 << "ORDER_NOT_EXIST";
    QTest::newRow("query signed without its query string") << "query"
                                                           << "path only" << 401 << "SIGN_ERROR";
    QTest::newRow("query of another mchid") << "query"
                                            << "other mchid query" << 400 << "MCH_NOT_EXISTS";
    QTest::newRow("query without mchid") << "query"
                                         << "no mchid query" << 400 << "PARAM_ERROR";
}

void TestPaysimWechatpay::checksRequests()
{
    QFETCH(QString, call);
    QFETCH(QString, tweak);
    QFETCH(int, status);
    QFETCH(QString, code);

    const std::string outTradeNo = (tweak == "symbols" ? "ab_-|*" : "req") + std::to_string(++serial) + "000";
    json body = {
        { "appid", merchant->wechatpay("appId") },
        { "mchid", merchant->wechatpay("mchId") },
        { "description", "标准版" },
        { "out_trade_no", outTradeNo },
        { "notify_url", receiver.url("/wechatpay/" + outTradeNo) },
        { "amount", { { "total", 1 }, { "currency", "CNY" } } },
    };
    if (tweak == "127 characters")
        body["description"] = repeated("标", 127);
    else if (tweak == "128 characters")
        body["description"] = repeated("a", 128);
    else if (tweak == "emoji")
        body["description"] = "标准版 \xF0\x9F\x98\x80";
    else if (tweak == "time_expire")
        body["time_expire"] = QDateTime::currentDateTimeUtc()
                                  .addSecs(8 * 3600 + 600)
                                  .toString("yyyy-MM-ddTHH:mm:ss+08:00")
                                  .toStdString();
    else if (tweak == "time_expire space")
        body["time_expire"] = "2030-01-01 10:00:00";
    else if (tweak == "other appid")
        body["appid"] = "wx0000000000000002";
    else if (tweak == "body mchid")
        body["mchid"] = "1900000002";
    else if (tweak == "5 characters")
        body["out_trade_no"] = "12345";
    else if (tweak == "33 characters")
        body["out_trade_no"] = std::string(33, '3');
    else if (tweak == "dot")
        body["out_trade_no"] = "order.1234";
    else if (tweak == "total 0")
        body["amount"]["total"] = 0;
    else if (tweak == "total string")
        body["amount"]["total"] = "1";
    else if (tweak == "no notify_url")
        body.erase("notify_url");
    else if (tweak == "notify_url query")
        body["notify_url"] = receiver.url("/wechatpay/" + outTradeNo) + "?order=1";

    std::string method = "POST";
    std::string target = nativePath;
    std::string text = body.dump();
    if (call == "query") {
        method = "GET";
        text.clear();
        target = "/v3/pay/transactions/out-trade-no/nosuch_" + std::to_string(serial)
            + "?mchid=" + (tweak == "other mchid query" ? std::string("1900000002") : merchant->wechatpay("mchId"));
        if (tweak == "no mchid query")
            target = target.substr(0, target.find('?'));
    }

    qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    if (tweak == "old")
        timestamp -= 600;
    else if (tweak == "ahead")
        timestamp += 600;
    const std::string signedTarget = tweak == "path only" ? target.substr(0, target.find('?')) : target;
    const std::string signedBodyText = tweak == "other text" ? text + "x" : text;
    std::string authorization = merchant->wechatAuthorization(
        method, signedTarget, signedBodyText, timestamp, tweak == "other key" ? &merchant->alipayAppKey : nullptr);
    auto replace = [&authorization](const std::string &from, const std::string &to) {
        authorization.replace(authorization.find(from), from.size(), to);
    };
    if (tweak == "other scheme")
        replace("WECHATPAY2-SHA256-RSA2048", "WECHATPAY2-SHA256-RSA4096");
    else if (tweak == "other mchid")
        replace("mchid=\"" + merchant->wechatpay("mchId"), "mchid=\"1900000002");
    else if (tweak == "other serial")
        replace(merchant->wechatpay("merchantSerial"), std::string(40, 'A'));
    else if (tweak == "no nonce")
        replace("nonce_str=\"", "nonce=\"");
    else if (tweak == "no final newline") {
        const std::string nonce = authorization.substr(authorization.find("nonce_str=\"") + 11, 10);
        authorization = "WECHATPAY2-SHA256-RSA2048 mchid=\"" + merchant->wechatpay("mchId") + "\",nonce_str=\"" + nonce
            + "\",signature=\""
            + merchant->merchantKey.sign(
                method + "\n" + target + "\n" + std::to_string(timestamp) + "\n" + nonce + "\n" + text)
            + "\",timestamp=\"" + std::to_string(timestamp) + "\",serial_no=\"" + merchant->wechatpay("merchantSerial")
            + "\"";
    }
    if (tweak == "changed")
        text = body.dump(2);

    std::vector<std::string> lines;
    if (tweak != "no Accept")
        lines.push_back("Accept: application/json");
    if (tweak != "no User-Agent")
        lines.push_back("User-Agent: quillmere-test/1.0");
    if (method == "POST")
        lines.push_back(std::string("Content-Type: ") + (tweak == "text/plain" ? "text/plain" : "application/json"));
    if (tweak != "no Authorization")
        lines.push_back("Authorization: " + authorization);
    if (tweak == "own serial header")
        lines.push_back("Wechatpay-Serial: " + merchant->wechatpay("platformSerial"));
    else if (tweak == "other serial header")
        lines.push_back("Wechatpay-Serial: PUB_KEY_ID_00000000000000000000000000000000");

    auto answer = merchant->exchange(method, target, lines, text);
    QCOMPARE(answer.status, status);
    json content = signedBody(answer);
    QVERIFY2(content.is_object(), ("no signed answer: " + answer.body).c_str());
    if (code.isEmpty()) {
        QCOMPARE(content,
            json({ { "code_url",
                paysim->base() + "/scan/wechatpay/"
                    + QByteArray::fromStdString(outTradeNo).toPercentEncoding().toStdString() } }));
    } else {
        QCOMPARE(content["code"], json(code.toStdString()));
        QVERIFY2(content["message"].is_string() && !content["message"].get<std::string>().empty(), answer.body.c_str());
    }
}

void TestPaysimWechatpay::orderCanBeClosed()
{
    const std::string outTradeNo = "close_order_1";
    QCOMPARE(merchant->nativeOrder(outTradeNo, 1, "关闭的订单", receiver.url("/wechatpay/close")).status, 200);

    auto unpaid = merchant->queryOrder(outTradeNo);
    QCOMPARE(unpaid.status, 200);
    json order = signedBody(unpaid);
    QCOMPARE(order["trade_state"], json("NOTPAY"));
    QCOMPARE(order["out_trade_no"], json(outTradeNo));
    QCOMPARE(order["appid"], json("wx0000000000000001"));
    QCOMPARE(order["mchid"], json("1900000001"));
    QCOMPARE(order["amount"]["total"], json(1));
    QCOMPARE(order["amount"]["currency"], json("CNY"));
    QVERIFY2(!order.contains("transaction_id"), order.dump().c_str());

    auto page = merchant->get("/scan/wechatpay/" + outTradeNo);
    QCOMPARE(page.status, 200);
    for (const char *text : { "模拟支付", "关闭的订单", "0.01", "确认支付" })
        QVERIFY2(page.body.find(text) != std::string::npos, text);

    const std::string closePath = "/v3/pay/transactions/out-trade-no/" + outTradeNo + "/close";
    auto closed = merchant->callWechat("POST", closePath, json({ { "mchid", "1900000001" } }).dump());
    QCOMPARE(closed.status, 204);
    QCOMPARE(closed.body, std::string());
    QVERIFY2(signedBody(closed).is_object(), "the 204 answer is signed too");
    QCOMPARE(signedBody(merchant->queryOrder(outTradeNo))["trade_state"], json("CLOSED"));

    auto refused = merchant->post("/scan/wechatpay/" + outTradeNo);
    QCOMPARE(refused.status, 409);
    QVERIFY2(refused.body.find("已关闭") != std::string::npos, refused.body.c_str());
    QCOMPARE(merchant->post("/control/pay/wechatpay/" + outTradeNo).status, 409);
    auto again = merchant->nativeOrder(outTradeNo, 1, "关闭的订单", receiver.url("/wechatpay/close"));
    QCOMPARE(again.status, 400);
    QCOMPARE(signedBody(again)["code"], json("ORDER_CLOSED"));
    QCOMPARE(merchant
                 ->callWechat("POST", "/v3/pay/transactions/out-trade-no/nosuch_order/close",
                     json({ { "mchid", "1900000001" } }).dump())
                 .status,
        404);
}

void TestPaysimWechatpay::paysAndNotifies()
{
    const std::string outTradeNo = "pay_order_1";
    const std::string path = "/wechatpay/" + outTradeNo;
    QCOMPARE(merchant->nativeOrder(outTradeNo, 1250, "专业版", receiver.url(path)).status, 200);
    QCOMPARE(merchant->get("/scan/wechatpay/" + outTradeNo).status, 200);
    auto paid = merchant->post("/scan/wechatpay/" + outTradeNo);
    QCOMPARE(paid.status, 200);
    QVERIFY2(paid.body.find("支付成功") != std::string::npos, paid.body.c_str());

    QVERIFY(receiver.waitFor(path, 1, waitMs));
    auto notification = receiver.received(path).front();
    QVERIFY2(notification.headers["content-type"].rfind("application/json", 0) == 0,
        notification.headers["content-type"].c_str());
    QVERIFY2(merchant->wechatNotificationVerifies(notification), notification.body.c_str());
    json event = json::parse(notification.body);
    QCOMPARE(event["event_type"], json("TRANSACTION.SUCCESS"));
    QCOMPARE(event["resource_type"], json("encrypt-resource"));
    QCOMPARE(event["summary"], json("支付成功"));
    QVERIFY2(event["id"].is_string() && !event["id"].get<std::string>().empty(), notification.body.c_str());
    QVERIFY2(event["create_time"].is_string(), notification.body.c_str());
    json resource = event["resource"];
    QCOMPARE(resource["algorithm"], json("AEAD_AES_256_GCM"));
    QCOMPARE(resource["associated_data"], json("transaction"));
    QCOMPARE(resource["original_type"], json("transaction"));
    QCOMPARE(resource["nonce"].get<std::string>().size(), std::size_t(12));

    json transaction = merchant->openResource(resource);
    QVERIFY2(transaction.is_object(), "the resource opens with the APIv3 key");
    json queried = signedBody(merchant->queryOrder(outTradeNo));
    QCOMPARE(queried["trade_state"], json("SUCCESS"));
    QCOMPARE(transaction["trade_state"], json("SUCCESS"));
    QCOMPARE(transaction["out_trade_no"], json(outTradeNo));
    QCOMPARE(transaction["appid"], json("wx0000000000000001"));
    QCOMPARE(transaction["mchid"], json("1900000001"));
    QCOMPARE(transaction["amount"]["total"], json(1250));
    QCOMPARE(transaction["amount"]["payer_total"], json(1250));
    QCOMPARE(transaction["amount"]["currency"], json("CNY"));
    QVERIFY2(transaction["transaction_id"].is_string() && !transaction["transaction_id"].get<std::string>().empty(),
        transaction.dump().c_str());
    QCOMPARE(queried["transaction_id"], transaction["transaction_id"]);
    QCOMPARE(queried["success_time"], transaction["success_time"]);
    QCOMPARE(queried["amount"]["payer_total"], json(1250));

    // The checks above mean something: a changed body or ciphertext fails them.
    auto forged = notification;
    forged.body.replace(forged.body.find("支付成功"), std::string("支付成功").size(), "支付失败");
    QVERIFY(!merchant->wechatNotificationVerifies(forged));
    json changed = resource;
    std::string ciphertext = changed["ciphertext"];
    ciphertext[4] = ciphertext[4] == 'A' ? 'B' : 'A';
    changed["ciphertext"] = ciphertext;
    QVERIFY(merchant->openResource(changed).is_null());
}

void TestPaysimWechatpay::retriesUntilAccepted_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("tries");

    QTest::newRow("200 at once") << QList<int>() << 1;
    QTest::newRow("204 at once") << QList<int> { 204 } << 1;
    QTest::newRow("500, then 200") << QList<int> { 500 } << 2;
    QTest::newRow("201 is neither 200 nor 204") << QList<int> { 201 } << 2;
    QTest::newRow("400, 404, then 200") << QList<int> { 400, 404 } << 3;
}

void TestPaysimWechatpay::retriesUntilAccepted()
{
    QFETCH(QList<int>, statuses);
    QFETCH(int, tries);

    const std::string outTradeNo = "retry_order_" + std::to_string(++serial);
    const std::string path = "/wechatpay/" + outTradeNo;
    std::vector<NotifyReceiver::Reply> replies;
    for (int status : statuses)
        replies.push_back({ status, status == 204 ? "" : R"({"code":"FAIL","message":"失败"})" });
    receiver.script(path, replies, { 200, "" });
    QCOMPARE(merchant->nativeOrder(outTradeNo, 1, "重试", receiver.url(path)).status, 200);
    QCOMPARE(merchant->post("/control/pay/wechatpay/" + outTradeNo).status, 200);

    QVERIFY(receiver.waitFor(path, std::size_t(tries), waitMs));
    json trade = settledTrade(outTradeNo);
    QVERIFY2(trade.is_object(), "the notifications never settled");
    QCOMPARE(trade["attempts"].size(), std::size_t(tries));
    QCOMPARE(receiver.received(path).size(), std::size_t(tries));
    for (int i = 0; i < tries; ++i)
        QCOMPARE(trade["attempts"][i]["delivered"], json(i == tries - 1));
    // Each try signed anew, each the same event.
    const std::string id = json::parse(receiver.received(path)[0].body)["id"];
    for (const auto &received : receiver.received(path)) {
        QVERIFY(merchant->wechatNotificationVerifies(received));
        QCOMPARE(json::parse(received.body)["id"], json(id));
    }
}

void TestPaysimWechatpay::paidOrderStaysPaid()
{
    const std::string outTradeNo = "paid_order_1";
    auto first = merchant->nativeOrder(outTradeNo, 500, "已付", receiver.url("/wechatpay/paid"));
    QCOMPARE(first.status, 200);
    // The same order again gets the same code; a changed one is refused.
    auto same = merchant->nativeOrder(outTradeNo, 500, "已付", receiver.url("/wechatpay/paid"));
    QCOMPARE(signedBody(same)["code_url"], signedBody(first)["code_url"]);
    auto changed = merchant->nativeOrder(outTradeNo, 600, "已付", receiver.url("/wechatpay/paid"));
    QCOMPARE(changed.status, 403);
    QCOMPARE(signedBody(changed)["code"], json("OUT_TRADE_NO_USED"));

    QCOMPARE(merchant->post("/control/pay/wechatpay/" + outTradeNo + "?notify=0").status, 200);
    QCOMPARE(signedBody(merchant->queryOrder(outTradeNo))["trade_state"], json("SUCCESS"));
    auto closed = merchant->callWechat("POST", "/v3/pay/transactions/out-trade-no/" + outTradeNo + "/close",
        json({ { "mchid", "1900000001" } }).dump());
    QCOMPARE(closed.status, 400);
    QCOMPARE(signedBody(closed)["code"], json("ORDERPAID"));
    QCOMPARE(signedBody(merchant->nativeOrder(outTradeNo, 500, "已付", receiver.url("/wechatpay/paid")))["code"],
        json("ORDERPAID"));
    QCOMPARE(merchant->post("/scan/wechatpay/" + outTradeNo).status, 409);
}

void TestPaysimWechatpay::expiryIsAtLeastAMinute()
{
    // WeChat Pay takes a time_expire sooner than a minute after ordering as a minute after ordering.
    const std::string outTradeNo = "short_order_1";
    json body = {
        { "appid", "wx0000000000000001" },
        { "mchid", "1900000001" },
        { "description", "短时" },
        { "out_trade_no", outTradeNo },
        { "notify_url", receiver.url("/wechatpay/short") },
        { "time_expire", "2020-01-01T00:00:00+08:00" },
        { "amount", { { "total", 1 } } },
    };
    QCOMPARE(merchant->callWechat("POST", nativePath, body.dump()).status, 200);
    QCOMPARE(merchant->post("/control/pay/wechatpay/" + outTradeNo + "?notify=0").status, 200);
}

void TestPaysimWechatpay::expiredOrderCannotBePaid()
{
    const std::string outTradeNo = "expired_order_1";
    QCOMPARE(merchant->nativeOrder(outTradeNo, 1, "过期", receiver.url("/wechatpay/expired")).status, 200);
    QCOMPARE(merchant->post("/control/expire/wechatpay/" + outTradeNo).status, 200);
    auto page = merchant->get("/scan/wechatpay/" + outTradeNo);
    QVERIFY2(page.body.find("过期") != std::string::npos && page.body.find("确认支付") == std::string::npos,
        page.body.c_str());
    auto refused = merchant->post("/scan/wechatpay/" + outTradeNo);
    QCOMPARE(refused.status, 409);
    QCOMPARE(merchant->post("/control/pay/wechatpay/" + outTradeNo).status, 409);
    QCOMPARE(signedBody(merchant->queryOrder(outTradeNo))["trade_state"], json("NOTPAY"));
}

QTEST_GUILESS_MAIN(TestPaysimWechatpay)
#include "tst_paysimwechatpay.moc"
