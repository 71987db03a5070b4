#include "merchant.h"
#include "notifyreceiver.h"
#include "paysimprocess.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using nlohmann::json;

// The controls that make quillmere-paysim a provider at its worst: a notification lost or sent
// twice, a slow gateway, a gateway that never answers.
class TestPaysimControls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void lostNotificationIsSentOnRequest_data();
    void lostNotificationIsSentOnRequest();
    void repeatedNotificationIsTheSame_data();
    void repeatedNotificationIsTheSame();
    void slowGateway_data();
    void slowGateway();
    void silentGateway();
    void refusesWhatItCannotDo_data();
    void refusesWhatItCannotDo();
    void indexListsTrades();

private:
    // Orders a trade of provider that notifies path; the shop-side paid state is checked by query.
    bool order(const QString &provider, const std::string &outTradeNo, const std::string &path);
    bool queriedAsPaid(const QString &provider, const std::string &outTradeNo);
    json trade(const QString &provider, const std::string &outTradeNo);

    QTemporaryDir home;
    std::unique_ptr<PaysimProcess> paysim;
    std::unique_ptr<Merchant> merchant;
    NotifyReceiver receiver;
    int serial = 0;
};

namespace {

constexpr int waitMs = 15000;

// The notification's own id: Alipay's notify_id, WeChat Pay's event id.
std::string notificationId(const QString &provider, const NotifyReceiver::Received &received)
{
    if (provider == "alipay")
        return Merchant::parseForm(received.body)["notify_id"];
    return json::parse(received.body)["id"];
}

} // namespace

void TestPaysimControls::initTestCase()
{
    QVERIFY(home.isValid());
    QVERIFY(receiver.isRunning());
    paysim = std::make_unique<PaysimProcess>(
        home.path(), QStringList { "--notify-tries", "3", "--notify-retry-ms", "50" });
    QVERIFY2(paysim->waitUntilListening(), qPrintable("first line: " + paysim->firstLine()));
    merchant = std::make_unique<Merchant>(home.path(), paysim->port());
    QVERIFY2(merchant->problem.isEmpty(), qPrintable(merchant->problem));
}

void TestPaysimControls::cleanupTestCase()
{
    if (paysim)
        QVERIFY(paysim->stopWith(SIGTERM, waitMs));
}

void TestPaysimControls::cleanup()
{
    // A test that failed half way leaves no slow or silent gateway to the next.
    merchant->readTimeoutMs = 10000;
    QCOMPARE(merchant->post("/control/delay?ms=0").status, 200);
    QCOMPARE(merchant->post("/control/hang?on=0").status, 200);
}

bool TestPaysimControls::order(const QString &provider, const std::string &outTradeNo, const std::string &path)
{
    if (provider == "alipay") {
        auto answer = merchant->precreate(outTradeNo, "9.90", "控制", receiver.url(path));
        return answer.json["alipay_trade_precreate_response"]["code"] == "10000";
    }
    return merchant->nativeOrder(outTradeNo, 990, "控制", receiver.url(path)).status == 200;
}

bool TestPaysimControls::queriedAsPaid(const QString &provider, const std::string &outTradeNo)
{
    if (provider == "alipay") {
        auto answer = merchant->callAlipay("alipay.trade.query", { { "out_trade_no", outTradeNo } });
        return merchant->alipayAnswerVerifies(answer, "alipay_trade_query_response")
            && answer.json["alipay_trade_query_response"].value("trade_status", "") == "TRADE_SUCCESS";
    }
    auto answer = merchant->queryOrder(outTradeNo);
    return merchant->wechatAnswerVerifies(answer) && answer.json.value("trade_state", "") == "SUCCESS";
}

json TestPaysimControls::trade(const QString &provider, const std::string &outTradeNo)
{
    auto trades = merchant->get("/control/trades");
    for (const json &entry : trades.json["trades"]) {
        if (entry["provider"] == provider.toStdString() && entry["outTradeNo"] == outTradeNo)
            return entry;
    }
    return nullptr;
}

void TestPaysimControls::lostNotificationIsSentOnRequest_data()
{
    QTest::addColumn<QString>("provider");

    QTest::newRow("Alipay") << "alipay";
    QTest::newRow("WeChat Pay") << "wechatpay";
}

void TestPaysimControls::lostNotificationIsSentOnRequest()
{
    QFETCH(QString, provider);

    const std::string outTradeNo = "lost_" + std::to_string(++serial);
    const std::string path = "/" + provider.toStdString() + "/" + outTradeNo;
    QVERIFY(order(provider, outTradeNo, path));
    auto paid = merchant->post("/control/pay/" + provider.toStdString() + "/" + outTradeNo + "?notify=0");
    QCOMPARE(paid.status, 200);
    QCOMPARE(paid.json["notified"], json(false));

    // Paid, as a query shows, and nothing sent or on its way.
    QVERIFY(queriedAsPaid(provider, outTradeNo));
    json lost = trade(provider, outTradeNo);
    QCOMPARE(lost["state"], json("paid"));
    QCOMPARE(lost["notifying"], json(false));
    QCOMPARE(lost["attempts"].size(), std::size_t(0));
    QCOMPARE(receiver.received(path).size(), std::size_t(0));

    QCOMPARE(merchant->post("/control/notify/" + provider.toStdString() + "/" + outTradeNo).status, 202);
    QVERIFY(receiver.waitFor(path, 1, waitMs));
    auto received = receiver.received(path).front();
    if (provider == "alipay")
        QVERIFY(merchant->alipayNotificationVerifies(Merchant::parseForm(received.body)));
    else
        QVERIFY(merchant->wechatNotificationVerifies(received));
}

void TestPaysimControls::repeatedNotificationIsTheSame_data()
{
    QTest::addColumn<QString>("provider");

    QTest::newRow("Alipay") << "alipay";
    QTest::newRow("WeChat Pay") << "wechatpay";
}

void TestPaysimControls::repeatedNotificationIsTheSame()
{
    QFETCH(QString, provider);

    const std::string outTradeNo = "twice_" + std::to_string(++serial);
    const std::string path = "/" + provider.toStdString() + "/" + outTradeNo;
    QVERIFY(order(provider, outTradeNo, path));
    QCOMPARE(merchant->post("/control/pay/" + provider.toStdString() + "/" + outTradeNo).status, 200);
    QVERIFY(receiver.waitFor(path, 1, waitMs));
    QCOMPARE(merchant->post("/control/notify/" + provider.toStdString() + "/" + outTradeNo).status, 202);
    QVERIFY(receiver.waitFor(path, 2, waitMs));

    auto received = receiver.received(path);
    QCOMPARE(notificationId(provider, received[1]), notificationId(provider, received[0]));
    if (provider == "alipay") {
        auto first = Merchant::parseForm(received[0].body);
        auto second = Merchant::parseForm(received[1].body);
        QVERIFY(merchant->alipayNotificationVerifies(second));
        QCOMPARE(second["trade_no"], first["trade_no"]);
        QCOMPARE(second["total_amount"], std::string("9.90"));
    } else {
        QVERIFY(merchant->wechatNotificationVerifies(received[1]));
        json first = merchant->openResource(json::parse(received[0].body)["resource"]);
        json second = merchant->openResource(json::parse(received[1].body)["resource"]);
        QCOMPARE(second, first);
        QCOMPARE(second["amount"]["total"], json(990));
    }
}

void TestPaysimControls::slowGateway_data()
{
    QTest::addColumn<QString>("provider");

    QTest::newRow("Alipay") << "alipay";
    QTest::newRow("WeChat Pay") << "wechatpay";
}

void TestPaysimControls::slowGateway()
{
    QFETCH(QString, provider);

    const std::string outTradeNo = "slow_" + std::to_string(++serial);
    QVERIFY(order(provider, outTradeNo, "/slow"));
    auto delayed = merchant->post("/control/delay?ms=600");
    QCOMPARE(delayed.status, 200);
    QCOMPARE(delayed.json["delayMs"], json(600));

    // A client that waits less than the delay gets no answer; one that waits longer gets it late.
    merchant->readTimeoutMs = 150;
    const bool impatientAnswered = queriedAsPaid(provider, outTradeNo)
        || merchant->get("/control/trades").status == 0; // the controls themselves are never slowed
    merchant->readTimeoutMs = 10000;
    QVERIFY(!impatientAnswered);
    QElapsedTimer clock;
    clock.start();
    auto answer = provider == "alipay" ? merchant->callAlipay("alipay.trade.query", { { "out_trade_no", outTradeNo } })
                                       : merchant->queryOrder(outTradeNo);
    QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(answer.status, 200);
}

void TestPaysimControls::silentGateway()
{
    const std::string outTradeNo = "silent_1";
    QVERIFY(order("wechatpay", outTradeNo, "/silent"));
    QCOMPARE(merchant->post("/control/hang?on=1").status, 200);
    QCOMPARE(merchant->get("/control/trades").json["hang"], json(true));

    merchant->readTimeoutMs = 300;
    auto unanswered = merchant->queryOrder(outTradeNo);
    auto unansweredAlipay = merchant->callAlipay("alipay.trade.query", { { "out_trade_no", outTradeNo } });
    merchant->readTimeoutMs = 10000;
    QCOMPARE(unanswered.status, 0);
    QCOMPARE(unansweredAlipay.status, 0);
    // The scan pages and the controls still answer.
    QCOMPARE(merchant->get("/scan/wechatpay/" + outTradeNo).status, 200);

    QCOMPARE(merchant->post("/control/hang?on=0").status, 200);
    auto answered = merchant->queryOrder(outTradeNo);
    QCOMPARE(answered.status, 200);
    QVERIFY(merchant->wechatAnswerVerifies(answered));
}

void TestPaysimControls::refusesWhatItCannotDo_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");

    QTest::newRow("pay an unknown trade") << "/control/pay/alipay/nosuch_trade" << 404;
    QTest::newRow("pay with notify=yes") << "/control/pay/alipay/{paid}?notify=yes" << 400;
    QTest::newRow("pay a paid trade") << "/control/pay/alipay/{paid}" << 409;
    QTest::newRow("notify an unpaid trade") << "/control/notify/wechatpay/{unpaid}" << 409;
    QTest::newRow("notify an unknown trade") << "/control/notify/wechatpay/nosuch_trade" << 404;
    QTest::newRow("expire an unknown trade") << "/control/expire/wechatpay/nosuch_trade" << 404;
    QTest::newRow("delay of no number") << "/control/delay?ms=soon" << 400;
    QTest::newRow("delay of an hour") << "/control/delay?ms=3600000" << 400;
    QTest::newRow("hang neither on nor off") << "/control/hang?on=maybe" << 400;
    QTest::newRow("unknown provider") << "/control/pay/paypal/{paid}" << 404;
}

void TestPaysimControls::refusesWhatItCannotDo()
{
    QFETCH(QString, target);
    QFETCH(int, status);

    const std::string paid = "refuse_paid_" + std::to_string(++serial);
    const std::string unpaid = "refuse_unpaid_" + std::to_string(serial);
    QVERIFY(order("alipay", paid, "/refuse"));
    QCOMPARE(merchant->post("/control/pay/alipay/" + paid + "?notify=0").status, 200);
    QVERIFY(order("wechatpay", unpaid, "/refuse"));
    target.replace("{paid}", QString::fromStdString(paid)).replace("{unpaid}", QString::fromStdString(unpaid));

    QCOMPARE(merchant->post(target.toStdString()).status, status);
    QCOMPARE(merchant->get("/control/trades").json["delayMs"], json(0));
    QCOMPARE(merchant->get("/control/trades").json["hang"], json(false));
}

void TestPaysimControls::indexListsTrades()
{
    QVERIFY(order("alipay", "index_1", "/index"));
    QVERIFY(order("wechatpay", "index_order_2", "/index"));
    auto index = merchant->get("/");
    QCOMPARE(index.status, 200);
    QVERIFY2(index.headers["content-type"].rfind("text/html", 0) == 0, index.headers["content-type"].c_str());
    for (const char *link : { "href=\"/scan/alipay/index_1\"", "href=\"/scan/wechatpay/index_order_2\"" })
        QVERIFY2(index.body.find(link) != std::string::npos, link);
}

QTEST_GUILESS_MAIN(TestPaysimControls)
#include "tst_paysimcontrols.moc"
