#include "paymentdesk.h"
#include "paymentsconfig.h"
#include "paysimprocess.h"
#include "providerhttp.h"
#include "serversettings.h"
#include "shopprocess.h"
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <httplib.h>

#include <csignal>
#include <memory>
#include <thread>

using nlohmann::json;

// The shop taking real payments, against the providers' simulator: orders made with the provider
// it names, paid only by what a provider vouches for, never lost, never paid twice.
class TestShopRealPayments : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void paidThroughTheProvider_data();
    void paidThroughTheProvider();
    void lostNotificationIsFoundByAsking();
    void paymentAfterTheOrderEndedIsDelivered_data();
    void paymentAfterTheOrderEndedIsDelivered();
    void nothingButTheProviderPays_data();
    void nothingButTheProviderPays();
    void unreachableProviderGivesNoQrCode();
    void queriesDoNotPileUpBehindASilentProvider();
    void stopsWithoutWaitingForTheProvider();

private:
    json createOrder(const std::string &phone, const std::string &payModel);
    int control(const std::string &path);

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<PaysimProcess> paysim;
    std::unique_ptr<ShopTestbed> shop;
    int shopPort = 0;
};

namespace {

} // namespace

void TestShopRealPayments::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    shopPort = PaysimProcess::freeShopPort();
    paysim = std::make_unique<PaysimProcess>(folder->filePath("paysim"),
        QStringList {
            "--notify-base", QStringLiteral("http://127.0.0.1:%1").arg(shopPort), "--notify-retry-ms", "200" });
    QVERIFY(paysim->waitUntilListening());

    shop = std::make_unique<ShopTestbed>();
    // Notifications are signed with the time: the shop's clock must be the real one.
    shop->advanceClock(shop::systemMilliseconds() - shop->now());
    shop->listenPort = shopPort;
    shop->payments = std::make_shared<const shop::PaymentDesk>(
        shop::payments::PaymentsConfig::load(folder->filePath("paysim/payments.json").toStdString()),
        std::make_shared<const shop::payments::ProviderHttp>(std::chrono::milliseconds(1500)));
    shop->start();
    QCOMPARE(shop->port(), shopPort);
    shop->stockKeys("1", 3);
}

void TestShopRealPayments::cleanup()
{
    shop.reset();
    paysim.reset();
    folder.reset();
}

json TestShopRealPayments::createOrder(const std::string &phone, const std::string &payModel)
{
    return shop
        ->get(
            "/public/order.json?phone=" + phone + "&versionId=1&useCoupon=false&useCoupon2=false&payModel=" + payModel)
        .json;
}

int TestShopRealPayments::control(const std::string &path)
{
    httplib::Client client("127.0.0.1", paysim->port());
    const auto answer = client.Post(path, "", "text/plain");
    return answer ? answer->status : 0;
}

void TestShopRealPayments::paidThroughTheProvider_data()
{
    QTest::addColumn<QString>("payModel");
    QTest::addColumn<QString>("provider");
    QTest::newRow("Alipay, code 1") << "1"
                                    << "alipay";
    QTest::newRow("WeChat Pay, code 2") << "2"
                                        << "wechatpay";
}

void TestShopRealPayments::paidThroughTheProvider()
{
    QFETCH(QString, payModel);
    QFETCH(QString, provider);
    const json order = createOrder("13800000001", payModel.toStdString());
    QVERIFY2(order.contains("qrc"), order.dump().c_str());
    const std::string number = order["orderId"];
    // The QR code is the provider's own: here the simulator's page that scans and pays.
    QCOMPARE(order["qrc"], json(paysim->base() + "/scan/" + provider.toStdString() + "/" + number));
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(0));

    QCOMPARE(control("/control/pay/" + provider.toStdString() + "/" + number), 200);
    QTRY_COMPARE_WITH_TIMEOUT(shop->askOrder(order["id"]).json["status"], json(1), 10000);
    const json paid = shop->askOrder(order["id"]).json;
    QCOMPARE(paid["cardamom"], json("KEY-1-1"));
    // The number the customer sees in the payment app.
    const json lookup = shop->lookup("13800000001", "1").json;
    QCOMPARE(lookup["orderId"], json(number));
    QVERIFY(lookup["aliOrderId"] != json(number));
    QCOMPARE(lookup["aliOrderId"], json(shop->store().findByNumber(number)->providerTradeNo));

    // The provider's repeat sells nothing more.
    QCOMPARE(control("/control/notify/" + provider.toStdString() + "/" + number), 202);
    QTest::qWait(500);
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(1));
}

void TestShopRealPayments::lostNotificationIsFoundByAsking()
{
    const json order = createOrder("13800000001", "1");
    const std::string number = order["orderId"];
    // The buyer scans (the trade exists at Alipay from then on) and pays; the notification is lost.
    QCOMPARE(httplib::Client("127.0.0.1", paysim->port()).Get("/scan/alipay/" + number)->status, 200);
    QCOMPARE(control("/control/pay/alipay/" + number + "?notify=0"), 200);
    // The client's polling makes the shop ask.
    QTRY_COMPARE_WITH_TIMEOUT(shop->askOrder(order["id"]).json["status"], json(1), 15000);
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(1));
}

void TestShopRealPayments::paymentAfterTheOrderEndedIsDelivered_data()
{
    QTest::addColumn<bool>("notified"); // whether the provider's late notification arrives at all
    QTest::newRow("late notification") << true;
    QTest::newRow("notification lost, found when closing") << false;
}

void TestShopRealPayments::paymentAfterTheOrderEndedIsDelivered()
{
    QFETCH(bool, notified);
    const json first = createOrder("13800000001", "2");
    const std::string number = first["orderId"];
    // The buyer pays the first code; its notification is held back while a second order replaces it.
    QCOMPARE(control("/control/pay/wechatpay/" + number + "?notify=0"), 200);
    const json second = createOrder("13800000001", "2");
    QVERIFY2(second.contains("orderId"), second.dump().c_str());
    if (notified) {
        QCOMPARE(shop->askOrder(first["id"]).json["effective"], json(false));
        QCOMPARE(control("/control/notify/wechatpay/" + number), 202);
    }
    // The money is taken: the goods are delivered, and the phone lookup finds the order.
    QTRY_COMPARE_WITH_TIMEOUT(shop->askOrder(first["id"]).json["status"], json(1), 10000);
    QVERIFY(shop->store().findByNumber(number)->paidLate);
    QCOMPARE(shop->lookup("13800000001", "1").json["orderId"], json(number));
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(1));
}

void TestShopRealPayments::nothingButTheProviderPays_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the sandbox's pay button") << "button";
    QTest::newRow("an unsigned Alipay notification") << "alipay";
    QTest::newRow("an unsigned WeChat Pay notification") << "wechatpay";
}

void TestShopRealPayments::nothingButTheProviderPays()
{
    QFETCH(QString, how);
    const json order = createOrder("13800000001", how == "wechatpay" ? "2" : "1");
    const std::string number = order["orderId"];
    if (how == "button") {
        QCOMPARE(shop->pay(number).status, 409);
    } else if (how == "alipay") {
        httplib::Client client("127.0.0.1", shop->port());
        const auto posted = client.Post("/notify/alipay",
            "out_trade_no=" + number + "&total_amount=39.90&trade_status=TRADE_SUCCESS&trade_no=1&sign=AAAA",
            "application/x-www-form-urlencoded");
        QVERIFY(posted);
        QCOMPARE(posted->body, std::string("fail"));
    } else {
        httplib::Client client("127.0.0.1", shop->port());
        const auto posted = client.Post("/notify/wechatpay", R"({"resource":{}})", "application/json");
        QVERIFY(posted);
        QVERIFY2(posted->status >= 400 && posted->status < 500, posted->body.c_str());
        QVERIFY(posted->body.find("\"FAIL\"") != std::string::npos);
    }
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(0));
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(0));
}

void TestShopRealPayments::unreachableProviderGivesNoQrCode()
{
    QCOMPARE(control("/control/hang?on=1"), 200);
    const auto answer
        = shop->get("/public/order.json?phone=13800000001&versionId=1&useCoupon=false&useCoupon2=false&payModel=1");
    QCOMPARE(answer.status, 502);
    QVERIFY(!answer.json.contains("qrc"));
    // Other customers were served meanwhile; and the order left behind can never be paid.
    QCOMPARE(shop->store().payableOrders(shop->now(), 600'000, 10).size(), std::size_t(0));
}

void TestShopRealPayments::queriesDoNotPileUpBehindASilentProvider()
{
    const json order = createOrder("13800000001", "1");
    QCOMPARE(control("/control/hang?on=1"), 200);
    // The client polls on while the provider keeps the first query waiting (1.5 s here); every poll
    // comes more than 10 s after the last, by the shop's clock.
    const auto askings = [this] {
        const std::string log = shop->log();
        int count = 0;
        for (auto at = log.find("asking alipay failed"); at != std::string::npos;
             at = log.find("asking alipay failed", at + 1))
            ++count;
        return count;
    };
    for (int poll = 0; poll < 6; ++poll) {
        QCOMPARE(shop->askOrder(order["id"]).json["status"], json(0));
        shop->advanceClock(11'000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(askings(), 1, 10000);
    // Long enough for two more queries to have failed, had the polls queued them.
    QTest::qWait(3500);
    QCOMPARE(askings(), 1);
    // Once that query has ended, the order is asked about again.
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(0));
    QTRY_COMPARE_WITH_TIMEOUT(askings(), 2, 10000);
}

void TestShopRealPayments::stopsWithoutWaitingForTheProvider()
{
    // The shop program as it runs, whose calls to a provider may take 5 s each.
    shop.reset();
    ShopProcess program({ "serve", "--host", "127.0.0.1", "--port", QString::number(shopPort), "--db",
                            folder->filePath("program.db"), "--payments", folder->filePath("paysim/payments.json") },
        folder->path());
    QVERIFY(program.waitUntilListening());
    httplib::Client client("127.0.0.1", shopPort);
    client.set_read_timeout(std::chrono::seconds(30));
    const auto made
        = client.Get("/public/order.json?phone=13800000001&versionId=1&useCoupon=false&useCoupon2=false&payModel=1");
    QVERIFY(made);
    QCOMPARE(made->status, 200);
    const json order = json::parse(made->body);

    // The provider goes silent: a query for the polled order and a QR code for a new one wait on it.
    QCOMPARE(control("/control/hang?on=1"), 200);
    QCOMPARE(client.Get("/public/askOrder.json?id=" + order["id"].get<std::string>())->status, 200);
    std::thread customer([this] {
        httplib::Client other("127.0.0.1", shopPort);
        other.set_read_timeout(std::chrono::seconds(30));
        other.Get("/public/order.json?phone=13800000002&versionId=1&useCoupon=false&useCoupon2=false&payModel=2");
    });
    QTest::qWait(500);
    const bool stopped = program.stopWith(SIGTERM, 2500);
    customer.join();
    QVERIFY2(stopped, "the shop waited for the silent provider before it stopped");
}

QTEST_GUILESS_MAIN(TestShopRealPayments)
#include "tst_shoprealpayments.moc"
