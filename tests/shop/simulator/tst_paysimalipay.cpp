#include "merchant.h"
#include "notifyreceiver.h"
#include "paysimprocess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using nlohmann::json;

// quillmere-paysim as Alipay's gateway: the checks of a call, the signed answers, a trade that
// exists once scanned, and the notification of a payment.
class TestPaysimAlipay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void checksCalls_data();
    void checksCalls();
    void tradeExistsOnceScanned();
    void paysAndNotifies();
    void retriesUntilSuccess_data();
    void retriesUntilSuccess();
    void givesUpAfterTheLastTry();
    void closedTradeCannotBePaid();
    void paidTradeStaysPaid();
    void expiredCodeCannotBePaid();

private:
    // The trade's entry in /control/trades once its notifications are done.
    json settledTrade(const std::string &outTradeNo);
    // The node of an answer whose signature checks; null otherwise.
    json signedContent(const Merchant::Answer &answer, const std::string &node);
    json query(const std::string &outTradeNo);
    json close(const std::string &outTradeNo);

    QTemporaryDir home;
    std::unique_ptr<PaysimProcess> paysim;
    std::unique_ptr<Merchant> merchant;
    NotifyReceiver receiver;
    int serial = 0;
};

namespace {

constexpr int waitMs = 15000;
const char *const precreateNode = "alipay_trade_precreate_response";
const char *const queryNode = "alipay_trade_query_response";
const char *const closeNode = "alipay_trade_close_response";

} // namespace

void TestPaysimAlipay::initTestCase()
{
    QVERIFY(home.isValid());
    QVERIFY(receiver.isRunning());
    paysim = std::make_unique<PaysimProcess>(
        home.path(), QStringList { "--notify-tries", "4", "--notify-retry-ms", "50" });
    QVERIFY2(paysim->waitUntilListening(), qPrintable("first line: " + paysim->firstLine()));
    merchant = std::make_unique<Merchant>(home.path(), paysim->port());
    QVERIFY2(merchant->problem.isEmpty(), qPrintable(merchant->problem));
}

void TestPaysimAlipay::cleanupTestCase()
{
    if (paysim)
        QVERIFY(paysim->stopWith(SIGTERM, waitMs));
}

json TestPaysimAlipay::signedContent(const Merchant::Answer &answer, const std::string &node)
{
    if (answer.status != 200 || !merchant->alipayAnswerVerifies(answer, node))
        return nullptr;
    return answer.json[node];
}

json TestPaysimAlipay::query(const std::string &outTradeNo)
{
    return signedContent(merchant->callAlipay("alipay.trade.query", { { "out_trade_no", outTradeNo } }), queryNode);
}

json TestPaysimAlipay::close(const std::string &outTradeNo)
{
    return signedContent(merchant->callAlipay("alipay.trade.close", { { "out_trade_no", outTradeNo } }), closeNode);
}

json TestPaysimAlipay::settledTrade(const std::string &outTradeNo)
{
    QDeadlineTimer deadline(waitMs);
    do {
        auto trades = merchant->get("/control/trades");
        for (const json &trade : trades.json["trades"]) {
            if (trade["provider"] == "alipay" && trade["outTradeNo"] == outTradeNo && trade["notifying"] == false)
                return trade;
        }
        QTest::qSleep(20);
    } while (!deadline.hasExpired());
    return nullptr;
}

void TestPaysimAlipay::checksCalls_data()
{
    QTest::addColumn<QString>("tweak");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("subCode");

    const QString precreate = precreateNode;
    QTest::newRow("valid") << "none" << precreate << "10000"
                           << "";
    QTest::newRow("parameters in the query string") << "query string" << precreate << "10000"
                                                    << "";
    QTest::newRow("Chinese subject") << "Chinese subject" << precreate << "10000"
                                     << "";
    QTest::newRow("subject with + & = %") << "form characters" << precreate << "10000"
                                          << "";
    QTest::newRow("amount as a JSON number") << "amount number" << precreate << "10000"
                                             << "";
    QTest::newRow("code valid for a day") << "expiry 1d" << precreate << "10000"
                                          << "";
    QTest::newRow("empty parameter left out of the signing text") << "empty unsigned" << precreate << "10000"
                                                                  << "";
    QTest::newRow("empty parameter signed as name=") << "empty signed" << precreate << "40002"
                                                     << "isv.invalid-signature";
    QTest::newRow("sign_type left out of the signing text") << "sign_type unsigned" << precreate << "40002"
                                                            << "isv.invalid-signature";
    QTest::newRow("signature of other text") << "other text" << precreate << "40002"
                                             << "isv.invalid-signature";
    QTest::newRow("signed with another key") << "other key" << precreate << "40002"
                                             << "isv.invalid-signature";
    QTest::newRow("amount changed after signing") << "changed" << precreate << "40002"
                                                  << "isv.invalid-signature";
    QTest::newRow("signature not base64") << "not base64" << precreate << "40002"
                                          << "isv.invalid-signature";
    QTest::newRow("wrong app id") << "wrong app id" << precreate << "40002"
                                  << "isv.invalid-app-id";
    QTest::newRow("no app id") << "no app id" << precreate << "40001"
                               << "isv.missing-app-id";
    QTest::newRow("no signature") << "no sign" << precreate << "40001"
                                  << "isv.missing-signature";
    QTest::newRow("sign type RSA") << "sign type RSA" << precreate << "40002"
                                   << "isv.invalid-signature-type";
    QTest::newRow("charset GBK") << "charset GBK" << precreate << "40002"
                                 << "isv.invalid-charset";
    QTest::newRow("version 2.0") << "version 2.0" << precreate << "40002"
                                 << "isv.invalid-parameter";
    QTest::newRow("timestamp with slashes") << "timestamp slashes" << precreate << "40002"
                                            << "isv.invalid-timestamp";
    QTest::newRow("timestamp of no day") << "timestamp 30 February" << precreate << "40002"
                                         << "isv.invalid-timestamp";
    QTest::newRow("no timestamp") << "no timestamp" << precreate << "40001"
                                  << "isv.missing-timestamp";
    QTest::newRow("no method") << "no method"
                               << "error_response"
                               << "40001"
                               << "isv.missing-method";
    QTest::newRow("unknown method") << "unknown method"
                                    << "error_response"
                                    << "40002"
                                    << "isv.invalid-method";
    QTest::newRow("out_trade_no with a dash") << "dash" << precreate << "40004"
                                              << "ACQ.INVALID_PARAMETER";
    QTest::newRow("out_trade_no of 65 characters") << "long number" << precreate << "40004"
                                                   << "ACQ.INVALID_PARAMETER";
    QTest::newRow("amount with three decimals") << "three decimals" << precreate << "40004"
                                                << "ACQ.INVALID_PARAMETER";
    QTest::newRow("amount zero") << "zero" << precreate << "40004"
                                 << "ACQ.INVALID_PARAMETER";
    QTest::newRow("no subject") << "no subject" << precreate << "40004"
                                << "ACQ.INVALID_PARAMETER";
    QTest::newRow("code expiry in an unknown unit") << "expiry 90x" << precreate << "40004"
                                                    << "ACQ.INVALID_PARAMETER";
    QTest::newRow("notify_url inside biz_content") << "notify_url in biz_content" << precreate << "40004"
                                                   << "ACQ.INVALID_PARAMETER";
}

void TestPaysimAlipay::checksCalls()
{
    QFETCH(QString, tweak);
    QFETCH(QString, node);
    QFETCH(QString, code);
    QFETCH(QString, subCode);

    const std::string outTradeNo = "call_" + std::to_string(++serial);
    json biz = { { "out_trade_no", outTradeNo }, { "total_amount", "0.01" }, { "subject", "标准版" } };
    std::string method = "alipay.trade.precreate";
    if (tweak == "Chinese subject")
        biz["subject"] = "测试商品 · 永久授权（标准版）";
    else if (tweak == "form characters")
        biz["subject"] = "A+B & C=D 100%";
    else if (tweak == "amount number")
        biz["total_amount"] = 0.5;
    else if (tweak == "expiry 1d")
        biz["qr_code_timeout_express"] = "1d";
    else if (tweak == "expiry 90x")
        biz["qr_code_timeout_express"] = "90x";
    else if (tweak == "dash")
        biz["out_trade_no"] = "call-" + std::to_string(serial);
    else if (tweak == "long number")
        biz["out_trade_no"] = std::string(65, '7');
    else if (tweak == "three decimals")
        biz["total_amount"] = "0.015";
    else if (tweak == "zero")
        biz["total_amount"] = "0.00";
    else if (tweak == "no subject")
        biz.erase("subject");
    else if (tweak == "notify_url in biz_content")
        biz["notify_url"] = receiver.url("/alipay/" + outTradeNo);
    else if (tweak == "no method")
        method.clear();
    else if (tweak == "unknown method")
        method = "alipay.trade.pay";

    Merchant::Fields fields = merchant->alipayFields(
        method, biz, tweak == "notify_url in biz_content" ? "" : receiver.url("/alipay/" + outTradeNo));
    if (tweak == "wrong app id")
        fields["app_id"] = "2021000000000002";
    else if (tweak == "no app id" || tweak == "no method" || tweak == "no timestamp")
        fields.erase(tweak == "no app id" ? "app_id" : tweak == "no method" ? "method" : "timestamp");
    else if (tweak == "sign type RSA")
        fields["sign_type"] = "RSA";
    else if (tweak == "charset GBK")
        fields["charset"] = "GBK";
    else if (tweak == "version 2.0")
        fields["version"] = "2.0";
    else if (tweak == "timestamp slashes")
        fields["timestamp"] = "2025/01/15 10:00:00";
    else if (tweak == "timestamp 30 February")
        fields["timestamp"] = "2025-02-30 10:00:00";
    else if (tweak == "empty unsigned" || tweak == "empty signed")
        fields["app_auth_token"] = "";

    merchant->signAlipay(fields);
    if (tweak == "empty signed") {
        std::string text;
        for (const auto &[name, value] : fields)
            text += name == "sign" ? "" : (text.empty() ? "" : "&") + name + "=" + value;
        fields["sign"] = merchant->alipayAppKey.sign(text);
    } else if (tweak == "sign_type unsigned") {
        fields["sign"] = merchant->alipayAppKey.sign(Merchant::alipaySigningText(fields, { "sign", "sign_type" }));
    } else if (tweak == "other text") {
        fields["sign"] = merchant->alipayAppKey.sign(Merchant::alipaySigningText(fields, { "sign" }) + "&x=1");
    } else if (tweak == "other key") {
        fields["sign"] = merchant->merchantKey.sign(Merchant::alipaySigningText(fields, { "sign" }));
    } else if (tweak == "changed") {
        biz["total_amount"] = "100.00";
        fields["biz_content"] = biz.dump();
    } else if (tweak == "not base64") {
        fields["sign"] = "not base64!";
    } else if (tweak == "no sign") {
        fields.erase("sign");
    }

    auto answer = tweak == "query string" ? merchant->getAlipay(fields) : merchant->postAlipay(fields);
    QCOMPARE(answer.status, 200);
    json content = signedContent(answer, node.toStdString());
    QVERIFY2(content.is_object(), ("no signed " + node.toStdString() + " in " + answer.body).c_str());
    QCOMPARE(content["code"], json(code.toStdString()));
    if (subCode.isEmpty()) {
        QVERIFY2(!content.contains("sub_code"), answer.body.c_str());
        QCOMPARE(content["msg"], json("Success"));
        QCOMPARE(content["out_trade_no"], json(outTradeNo));
        QCOMPARE(content["qr_code"], json(paysim->base() + "/scan/alipay/" + outTradeNo));
    } else {
        QCOMPARE(content["sub_code"], json(subCode.toStdString()));
        QVERIFY2(content["sub_msg"].is_string() && !content["sub_msg"].get<std::string>().empty(), answer.body.c_str());
    }
}

void TestPaysimAlipay::tradeExistsOnceScanned()
{
    const std::string outTradeNo = "scan_1";
    QCOMPARE(
        signedContent(merchant->precreate(outTradeNo, "0.01", "标准版", ""), precreateNode)["code"], json("10000"));

    // Until the buyer scans, Alipay has no such trade.
    for (json answer : { query(outTradeNo), close(outTradeNo) }) {
        QCOMPARE(answer["code"], json("40004"));
        QCOMPARE(answer["sub_code"], json("ACQ.TRADE_NOT_EXIST"));
    }

    auto page = merchant->get("/scan/alipay/" + outTradeNo);
    QCOMPARE(page.status, 200);
    QVERIFY2(page.headers["content-type"].rfind("text/html", 0) == 0, page.headers["content-type"].c_str());
    for (const char *text : { "模拟支付", "标准版", "0.01", "确认支付" })
        QVERIFY2(page.body.find(text) != std::string::npos, text);

    json scanned = query(outTradeNo);
    QCOMPARE(scanned["code"], json("10000"));
    QCOMPARE(scanned["trade_status"], json("WAIT_BUYER_PAY"));
    QCOMPARE(scanned["out_trade_no"], json(outTradeNo));
    QCOMPARE(scanned["total_amount"], json("0.01"));
    QVERIFY2(QRegularExpression("^\\d{28}$").match(QString::fromStdString(scanned.value("trade_no", ""))).hasMatch(),
        scanned.dump().c_str());
    QVERIFY2(!scanned.value("buyer_logon_id", "").empty(), scanned.dump().c_str());

    // The same trade by Alipay's number.
    json byTradeNo
        = signedContent(merchant->callAlipay("alipay.trade.query", { { "trade_no", scanned["trade_no"] } }), queryNode);
    QCOMPARE(byTradeNo["out_trade_no"], json(outTradeNo));
}

void TestPaysimAlipay::paysAndNotifies()
{
    const std::string outTradeNo = "pay_1";
    const std::string path = "/alipay/" + outTradeNo;
    QCOMPARE(
        signedContent(merchant->precreate(outTradeNo, "12.5", "专业版 A&B", receiver.url(path)), precreateNode)["code"],
        json("10000"));
    QCOMPARE(merchant->get("/scan/alipay/" + outTradeNo).status, 200);
    auto paid = merchant->post("/scan/alipay/" + outTradeNo);
    QCOMPARE(paid.status, 200);
    QVERIFY2(paid.body.find("支付成功") != std::string::npos, paid.body.c_str());

    QVERIFY(receiver.waitFor(path, 1, waitMs));
    auto notification = receiver.received(path).front();
    QCOMPARE(notification.method, std::string("POST"));
    QVERIFY2(notification.headers["content-type"].rfind("application/x-www-form-urlencoded", 0) == 0,
        notification.headers["content-type"].c_str());
    Merchant::Fields form = Merchant::parseForm(notification.body);
    QVERIFY2(merchant->alipayNotificationVerifies(form), notification.body.c_str());

    json scanned = query(outTradeNo);
    const Merchant::Fields expected {
        { "notify_type", "trade_status_sync" },
        { "app_id", "2021000000000001" },
        { "seller_id", "2088000000000001" },
        { "charset", "utf-8" },
        { "version", "1.0" },
        { "sign_type", "RSA2" },
        { "out_trade_no", outTradeNo },
        { "trade_no", scanned.value("trade_no", "") },
        { "trade_status", "TRADE_SUCCESS" },
        { "total_amount", "12.50" },
        { "receipt_amount", "12.50" },
        { "buyer_pay_amount", "12.50" },
        { "subject", "专业版 A&B" },
    };
    for (const auto &[name, value] : expected)
        QVERIFY2(form[name] == value, (name + " is " + form[name]).c_str());
    for (const char *name : { "notify_time", "notify_id", "gmt_create", "gmt_payment", "buyer_id" })
        QVERIFY2(!form[name].empty(), name);
    QCOMPARE(scanned["trade_status"], json("TRADE_SUCCESS"));
    QCOMPARE(scanned["total_amount"], json("12.50"));

    // The check above means something: a changed amount no longer verifies.
    form["total_amount"] = "0.01";
    QVERIFY(!merchant->alipayNotificationVerifies(form));
}

void TestPaysimAlipay::retriesUntilSuccess_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QStringList>("bodies");
    QTest::addColumn<int>("tries");

    QTest::newRow("success at once") << QList<int>() << QStringList() << 1;
    QTest::newRow("fail, then success") << QList<int> { 200 } << QStringList { "fail" } << 2;
    QTest::newRow("success with a newline") << QList<int> { 200 } << QStringList { "success\n" } << 2;
    QTest::newRow("SUCCESS in capitals") << QList<int> { 200 } << QStringList { "SUCCESS" } << 2;
    QTest::newRow("success from a server error") << QList<int> { 500 } << QStringList { "success" } << 2;
    QTest::newRow("three failures") << QList<int> { 503, 200, 404 } << QStringList { "", "failure", "success" } << 4;
}

void TestPaysimAlipay::retriesUntilSuccess()
{
    QFETCH(QList<int>, statuses);
    QFETCH(QStringList, bodies);
    QFETCH(int, tries);

    const std::string outTradeNo = "retry_" + std::to_string(++serial);
    const std::string path = "/alipay/" + outTradeNo;
    std::vector<NotifyReceiver::Reply> replies;
    for (int i = 0; i < statuses.size(); ++i)
        replies.push_back({ statuses[i], bodies[i].toStdString() });
    receiver.script(path, replies, { 200, "success" });
    QCOMPARE(signedContent(merchant->precreate(outTradeNo, "1.00", "重试", receiver.url(path)), precreateNode)["code"],
        json("10000"));
    QCOMPARE(merchant->post("/control/pay/alipay/" + outTradeNo).status, 200);

    QVERIFY(receiver.waitFor(path, std::size_t(tries), waitMs));
    json trade = settledTrade(outTradeNo);
    QVERIFY2(trade.is_object(), "the notifications never settled");
    QCOMPARE(receiver.received(path).size(), std::size_t(tries));
    QCOMPARE(trade["attempts"].size(), std::size_t(tries));
    for (int i = 0; i < tries; ++i)
        QCOMPARE(trade["attempts"][i]["delivered"], json(i == tries - 1));
    // Every try is the same notification.
    for (const auto &received : receiver.received(path))
        QCOMPARE(Merchant::parseForm(received.body)["notify_id"],
            Merchant::parseForm(receiver.received(path)[0].body)["notify_id"]);
}

void TestPaysimAlipay::givesUpAfterTheLastTry()
{
    const std::string outTradeNo = "give_up_1";
    const std::string path = "/alipay/" + outTradeNo;
    receiver.script(path, {}, { 200, "fail" });
    QCOMPARE(signedContent(merchant->precreate(outTradeNo, "1.00", "放弃", receiver.url(path)), precreateNode)["code"],
        json("10000"));
    QCOMPARE(merchant->post("/control/pay/alipay/" + outTradeNo).status, 200);

    json trade = settledTrade(outTradeNo);
    QVERIFY2(trade.is_object(), "the notifications never settled");
    // --notify-tries 4, all answered "fail".
    QCOMPARE(trade["attempts"].size(), std::size_t(4));
    QCOMPARE(receiver.received(path).size(), std::size_t(4));
    for (json attempt : trade["attempts"]) {
        QCOMPARE(attempt["delivered"], json(false));
        QCOMPARE(attempt["answer"], json("fail"));
    }
}

void TestPaysimAlipay::closedTradeCannotBePaid()
{
    const std::string outTradeNo = "close_1";
    QCOMPARE(signedContent(merchant->precreate(outTradeNo, "3.00", "关闭", ""), precreateNode)["code"], json("10000"));
    QCOMPARE(merchant->get("/scan/alipay/" + outTradeNo).status, 200);
    json closed = close(outTradeNo);
    QCOMPARE(closed["code"], json("10000"));
    QCOMPARE(closed["out_trade_no"], json(outTradeNo));
    QCOMPARE(query(outTradeNo)["trade_status"], json("TRADE_CLOSED"));

    auto page = merchant->post("/scan/alipay/" + outTradeNo);
    QCOMPARE(page.status, 409);
    QVERIFY2(page.body.find("已关闭") != std::string::npos, page.body.c_str());
    QCOMPARE(merchant->post("/control/pay/alipay/" + outTradeNo).status, 409);
    QCOMPARE(query(outTradeNo)["trade_status"], json("TRADE_CLOSED"));
    // A closed number cannot be ordered again.
    QCOMPARE(signedContent(merchant->precreate(outTradeNo, "3.00", "关闭", ""), precreateNode)["sub_code"],
        json("ACQ.TRADE_HAS_CLOSE"));
}

void TestPaysimAlipay::paidTradeStaysPaid()
{
    const std::string outTradeNo = "paid_1";
    json first = signedContent(merchant->precreate(outTradeNo, "5.00", "已付", ""), precreateNode);
    QCOMPARE(first["code"], json("10000"));
    // The same order again gets the same code; a changed one is refused.
    QCOMPARE(
        signedContent(merchant->precreate(outTradeNo, "5.00", "已付", ""), precreateNode)["qr_code"], first["qr_code"]);
    QCOMPARE(signedContent(merchant->precreate(outTradeNo, "6.00", "已付", ""), precreateNode)["sub_code"],
        json("ACQ.CONTEXT_INCONSISTENT"));

    QCOMPARE(merchant->post("/control/pay/alipay/" + outTradeNo + "?notify=0").status, 200);
    QCOMPARE(query(outTradeNo)["trade_status"], json("TRADE_SUCCESS"));
    QCOMPARE(close(outTradeNo)["sub_code"], json("ACQ.TRADE_STATUS_ERROR"));
    QCOMPARE(signedContent(merchant->precreate(outTradeNo, "5.00", "已付", ""), precreateNode)["sub_code"],
        json("ACQ.TRADE_HAS_SUCCESS"));
    auto page = merchant->post("/scan/alipay/" + outTradeNo);
    QCOMPARE(page.status, 409);
    QVERIFY2(page.body.find("已支付") != std::string::npos, page.body.c_str());
}

void TestPaysimAlipay::expiredCodeCannotBePaid()
{
    // Never scanned: the trade never comes to exist.
    const std::string unscanned = "expire_1";
    QCOMPARE(signedContent(merchant->precreate(unscanned, "1.00", "过期", ""), precreateNode)["code"], json("10000"));
    QCOMPARE(merchant->post("/control/expire/alipay/" + unscanned).status, 200);
    auto page = merchant->get("/scan/alipay/" + unscanned);
    QVERIFY2(page.body.find("过期") != std::string::npos && page.body.find("确认支付") == std::string::npos,
        page.body.c_str());
    QCOMPARE(merchant->post("/scan/alipay/" + unscanned).status, 409);
    QCOMPARE(query(unscanned)["sub_code"], json("ACQ.TRADE_NOT_EXIST"));

    // Scanned, then expired unpaid: Alipay closes it.
    const std::string scanned = "expire_2";
    QCOMPARE(signedContent(merchant->precreate(scanned, "1.00", "过期", ""), precreateNode)["code"], json("10000"));
    QCOMPARE(merchant->get("/scan/alipay/" + scanned).status, 200);
    QCOMPARE(merchant->post("/control/expire/alipay/" + scanned).status, 200);
    QCOMPARE(query(scanned)["trade_status"], json("TRADE_CLOSED"));
    QCOMPARE(merchant->post("/control/pay/alipay/" + scanned).status, 409);
}

QTEST_GUILESS_MAIN(TestPaysimAlipay)
#include "tst_paysimalipay.moc"
