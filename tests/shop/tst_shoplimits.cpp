#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <memory>

using nlohmann::json;

// What the shop does against harvesting, floods of orders and payments from other sites: limits
// per client address, the pay page's origin check, and pages that refuse to be framed.
class TestShopLimits : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ratePerAddress_data();
    void ratePerAddress();
    void pollingIsNeverLimited();
    void paymentFromAnotherSite_data();
    void paymentFromAnotherSite();
    void pagesRefuseFrames_data();
    void pagesRefuseFrames();

private:
    std::unique_ptr<ShopTestbed> shop;
};

namespace {

std::string phoneNumber(int i) { return "139" + QString::number(i).rightJustified(8, '0').toStdString(); }

std::string orderTarget(int i, const std::string &payModel)
{
    return "/public/order.json?phone=" + phoneNumber(i)
        + "&versionId=1&useCoupon=false&useCoupon2=false&payModel=" + payModel;
}

} // namespace

void TestShopLimits::init()
{
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    shop->rateLimits = true; // the shop's own defaults
    shop->start();
}

void TestShopLimits::cleanup() { shop.reset(); }

void TestShopLimits::ratePerAddress_data()
{
    QTest::addColumn<QString>("kind"); // "lookup", "order" or "number"
    QTest::addColumn<int>("burst");
    QTest::addColumn<int>("perSecond");

    QTest::newRow("lookup by phone") << "lookup" << 30 << 10;
    QTest::newRow("order creation") << "order" << 30 << 5;
    QTest::newRow("lookup by order number") << "number" << 30 << 10;
}

void TestShopLimits::ratePerAddress()
{
    QFETCH(QString, kind);
    QFETCH(int, burst);
    QFETCH(int, perSecond);

    int serial = 0;
    const auto ask = [&](const std::string &from) {
        ++serial;
        const std::string target = kind == "lookup" ? orderTarget(serial, "9527")
            : kind == "order"                       ? orderTarget(serial, "1")
                              : "/public/queryByOrderNumber?id=2023010100000" + std::to_string(serial);
        return ShopTestbed::exchange(shop->port(), "GET", target, {}, from);
    };
    // Counts the requests answered before the first refusal, out of at most limit + 5.
    const auto admittedInARow = [&](const std::string &from, int limit) {
        for (int i = 0; i < limit + 5; ++i) {
            const auto answer = ask(from);
            if (answer.status == 429)
                return i;
            if (answer.status != 200)
                return -answer.status;
        }
        return limit + 5;
    };

    QCOMPARE(admittedInARow("127.0.0.1", burst), burst);
    const auto refused = ask("127.0.0.1");
    QCOMPARE(refused.status, 429);
    QVERIFY2(refused.json.is_object() && refused.json["error"].is_string(), refused.body.c_str());
    QVERIFY2(refused.contentType.rfind("application/json", 0) == 0, refused.contentType.c_str());
    QCOMPARE(refused.headers.at("retry-after"), std::string("1"));

    // Another address has its own allowance.
    QCOMPARE(admittedInARow("127.0.0.2", burst), burst);

    // A second later the first address may ask again, at the steady rate.
    shop->advanceClock(1000);
    QCOMPARE(admittedInARow("127.0.0.1", perSecond), perSecond);
    // After a long pause, the whole burst again, not more.
    shop->advanceClock(60'000);
    QCOMPARE(admittedInARow("127.0.0.1", burst), burst);
}

void TestShopLimits::pollingIsNeverLimited()
{
    const auto order = shop->createOrder(phoneNumber(1), "1").json;
    QVERIFY2(order.contains("id"), order.dump().c_str());
    // The client polls every 3 s; a hundred polls at once from one address are still answered.
    for (int i = 0; i < 100; ++i)
        QCOMPARE(shop->askOrder(order["id"]).status, 200);
    QCOMPARE(shop->pay(order["orderId"]).status, 303);
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(1));
}

void TestShopLimits::paymentFromAnotherSite_data()
{
    QTest::addColumn<QStringList>("headers"); // {port} stands for the shop's port
    QTest::addColumn<int>("status");

    QTest::newRow("no origin, no referer (a program)") << QStringList() << 303;
    QTest::newRow("the pay page itself") << QStringList { "Origin: http://127.0.0.1:{port}" } << 303;
    QTest::newRow("the pay page, by referer only") << QStringList { "Referer: http://127.0.0.1:{port}/pay/1" } << 303;
    QTest::newRow("the home page, by referer only") << QStringList { "Referer: http://127.0.0.1:{port}/" } << 303;
    QTest::newRow("another site") << QStringList { "Origin: http://shop.example" } << 403;
    QTest::newRow("another site, by referer only") << QStringList { "Referer: http://shop.example/pay/1" } << 403;
    QTest::newRow("another port of this machine") << QStringList { "Origin: http://127.0.0.1:1" } << 403;
    QTest::newRow("a sandboxed frame") << QStringList { "Origin: null" } << 403;
    QTest::newRow("another site, with this shop as referer")
        << QStringList { "Origin: http://shop.example", "Referer: http://127.0.0.1:{port}/pay/1" } << 403;
}

void TestShopLimits::paymentFromAnotherSite()
{
    QFETCH(QStringList, headers);
    QFETCH(int, status);

    shop->stockKeys("1", 1);
    const auto order = shop->createOrder(phoneNumber(1), "1").json;
    std::vector<std::string> lines;
    for (auto header : headers)
        lines.push_back(header.replace("{port}", QString::number(shop->port())).toStdString());

    const auto answer
        = ShopTestbed::exchange(shop->port(), "POST", "/pay/" + order["orderId"].get<std::string>(), lines);
    QCOMPARE(answer.status, status);
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(status == 303 ? 1 : 0));
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(status == 303 ? 1 : 0));
}

void TestShopLimits::pagesRefuseFrames_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target"); // {number}: an open order's number
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<int>("status");

    QTest::newRow("pay page") << "GET"
                              << "/pay/{number}" << QStringList() << 200;
    QTest::newRow("pay page of no order") << "GET"
                                          << "/pay/20230101000000123" << QStringList() << 404;
    QTest::newRow("payment") << "POST"
                             << "/pay/{number}" << QStringList() << 303;
    QTest::newRow("payment from another site")
        << "POST"
        << "/pay/{number}" << QStringList { "Origin: http://shop.example" } << 403;
    QTest::newRow("home page") << "GET"
                               << "/" << QStringList() << 200;
}

void TestShopLimits::pagesRefuseFrames()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QStringList, headers);
    QFETCH(int, status);

    const std::string number = shop->createOrder(phoneNumber(1), "1").json["orderId"];
    std::vector<std::string> lines;
    for (const auto &header : headers)
        lines.push_back(header.toStdString());
    auto answer = ShopTestbed::exchange(shop->port(), method.toStdString(),
        target.replace("{number}", QString::fromStdString(number)).toStdString(), lines);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.headers["x-frame-options"], std::string("DENY"));
    QCOMPARE(answer.headers["content-security-policy"], std::string("frame-ancestors 'none'"));
}

QTEST_GUILESS_MAIN(TestShopLimits)
#include "tst_shoplimits.moc"
