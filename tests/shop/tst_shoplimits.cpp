/*
 * Sends requests to a running shop from chosen loopback addresses and with chosen Host, Origin and
 * Referer headers, and checks which are answered and which refused. Refusals differ by cause: 429
 * for too many requests, 403 for a payment sent from elsewhere, 421 for a Host that is not the
 * shop's. The allowances are measured by moving the testbed's clock instead of waiting. Where a
 * payment is refused, the tests also look at the order and the keys, since a refusal must leave
 * both untouched.
 */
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
    void onlyTheShopsOwnHostNames_data();
    void onlyTheShopsOwnHostNames();
    void publicBaseNamesTheShopToo();

private:
    std::unique_ptr<ShopTestbed> shop;
};

namespace {

// Pads to eight digits, so 1 gives 13900000001 and different numbers give different phones.
std::string phoneNumber(int i) { return "139" + QString::number(i).rightJustified(8, '0').toStdString(); }

// Looking up by phone and creating an order use the same path and differ only in payModel. Their
// limits differ too, so the shop has to tell them apart by that value.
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
    // Set before start(), like every other setting of the testbed here.
    shop->rateLimits = true; // the shop's own defaults
    shop->start();
}

void TestShopLimits::cleanup() { shop.reset(); }

// "burst" is how many requests in a row a rested address gets, "perSecond" how many it earns back
// in a second.
void TestShopLimits::ratePerAddress_data()
{
    QTest::addColumn<QString>("kind"); // "lookup", "order" or "number"
    QTest::addColumn<int>("burst");
    QTest::addColumn<int>("perSecond");

    QTest::newRow("lookup by phone") << "lookup" << 30 << 10;
    QTest::newRow("order creation") << "order" << 30 << 5;
    QTest::newRow("lookup by order number") << "number" << 30 << 10;
    QTest::newRow("home page") << "home" << 30 << 10;
}

void TestShopLimits::ratePerAddress()
{
    QFETCH(QString, kind);
    QFETCH(int, burst);
    QFETCH(int, perSecond);

    int serial = 0;
    const auto ask = [&](const std::string &from) {
        // A new phone or order number for each request, so that no order replaces another and no
        // question is repeated.
        ++serial;
        // Any kind not named here falls through to the lookup by order number.
        const std::string target = kind == "lookup" ? orderTarget(serial, "9527")
            : kind == "order"                       ? orderTarget(serial, "1")
            : kind == "home"                        ? "/"
                             : "/public/queryByOrderNumber?id=2023010100000" + std::to_string(serial);
        return ShopTestbed::exchange(shop->port(), "GET", target, {}, from);
    };
    // Counts the requests answered before the first refusal, out of at most limit + 5.
    const auto admittedInARow = [&](const std::string &from, int limit) {
        // Goes five past the limit so that a missing refusal shows as a number: with a limit of
        // 30, a shop that never refuses gives 35. Any other status comes back negative, for
        // example -404, and cannot be taken for a count. The count is exact only while the
        // allowance does not refill during the loop.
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
    // The loop above ended on a refusal with the allowance used up, so one more request shows what
    // a refused client receives.
    const auto refused = ask("127.0.0.1");
    QCOMPARE(refused.status, 429);
    QVERIFY2(refused.json.is_object() && refused.json["error"].is_string(), refused.body.c_str());
    QVERIFY2(refused.contentType.rfind("application/json", 0) == 0, refused.contentType.c_str());
    QCOMPARE(refused.headers.at("retry-after"), std::string("1"));

    // Another address has its own allowance.
    QCOMPARE(admittedInARow("127.0.0.2", burst), burst);

    // A second later the first address may ask again, at the steady rate.
    shop->advanceClock(1000);
    // One second earns 10 requests for the lookups and 5 for order creation, and the next one is
    // refused again.
    QCOMPARE(admittedInARow("127.0.0.1", perSecond), perSecond);
    // After a long pause, the whole burst again, not more.
    shop->advanceClock(60'000);
    // A minute at 5 per second would add up to 300, but the allowance is capped at the burst of
    // 30.
    QCOMPARE(admittedInARow("127.0.0.1", burst), burst);
}

// A hundred is well above the burst of 30 that the limited requests get, so a poll counted against
// any of those allowances would fail here. Paying afterwards must work as well.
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

// A payment with neither Origin nor Referer is accepted. If Origin is present it decides alone,
// and a Referer naming the shop cannot make up for a foreign one. Referer counts when Origin is
// absent.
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
    // The port is part of an origin, so another server on the same machine counts as another site.
    QTest::newRow("another port of this machine") << QStringList { "Origin: http://127.0.0.1:1" } << 403;
    // Browsers send the word null when a page's origin is opaque. It must not be treated like a
    // missing header, which would let the payment through.
    QTest::newRow("a sandboxed frame") << QStringList { "Origin: null" } << 403;
    QTest::newRow("another site, with this shop as referer")
        << QStringList { "Origin: http://shop.example", "Referer: http://127.0.0.1:{port}/pay/1" } << 403;
    // A page on a name that resolves to 127.0.0.1 sends that name as Host and Origin alike.
    QTest::newRow("rebinding page, its own name in Host and Origin")
        << QStringList { "Host: rebind.example:{port}", "Origin: http://rebind.example:{port}" } << 421;
    QTest::newRow("rebinding page, no origin") << QStringList { "Host: rebind.example:{port}" } << 421;
    // The Host is right, so the request gets as far as the origin check. The foreign name starts
    // with "localhost", which shows that a matching beginning is not enough.
    QTest::newRow("origin naming the request's own Host only")
        << QStringList { "Host: 127.0.0.1:{port}", "Origin: http://localhost.rebind.example:{port}" } << 403;
    QTest::newRow("localhost, as the browser names it")
        << QStringList { "Host: localhost:{port}", "Origin: http://localhost:{port}" } << 303;
}

void TestShopLimits::paymentFromAnotherSite()
{
    QFETCH(QStringList, headers);
    QFETCH(int, status);

    shop->stockKeys("1", 1);
    const auto order = shop->createOrder(phoneNumber(1), "1").json;
    std::vector<std::string> lines;
    // Taken by value because QString::replace() changes the string in place.
    for (auto header : headers)
        lines.push_back(header.replace("{port}", QString::number(shop->port())).toStdString());

    const auto answer
        = ShopTestbed::exchange(shop->port(), "POST", "/pay/" + order["orderId"].get<std::string>(), lines);
    QCOMPARE(answer.status, status);
    // Only 303 means paid. For the other statuses the order must still be open, and the next check
    // wants no key sold.
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(status == 303 ? 1 : 0));
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(status == 303 ? 1 : 0));
}

// Covers success, redirect, refusal and not found, because the headers against framing have to be
// on all of these answers and not just on the page with the button.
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
    QTest::newRow("a page of the catalogue's own") << "GET"
                                                   << "/static/pages/download.html" << QStringList() << 200;
    QTest::newRow("payment from the home page") << "POST"
                                                << "/home-pay/{token}" << QStringList() << 303;
}

void TestShopLimits::pagesRefuseFrames()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QStringList, headers);
    QFETCH(int, status);

    const auto order = shop->createOrder(phoneNumber(1), "1").json;
    const std::string number = order["orderId"];
    // Read from the store, since the client's answer does not carry it. The result is dereferenced
    // unchecked, which relies on the order having just been created.
    const std::string token = shop->store().findById(order["id"])->homeToken;
    std::vector<std::string> lines;
    for (const auto &header : headers)
        lines.push_back(header.toStdString());
    target.replace("{number}", QString::fromStdString(number)).replace("{token}", QString::fromStdString(token));
    // Not const, because operator[] on the headers may insert. A missing header then reads as an
    // empty string and fails the comparison with both values shown.
    auto answer = ShopTestbed::exchange(shop->port(), method.toStdString(), target.toStdString(), lines);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.contentType, std::string("text/html; charset=utf-8"));
    QCOMPARE(answer.headers["x-frame-options"], std::string("DENY"));
    QCOMPARE(answer.headers["content-security-policy"], std::string("frame-ancestors 'none'"));
}

// The whole value has to match, port included, with letter case ignored. A right beginning with
// more text behind it is refused, and so is the bare address without its port. An empty Host gets
// 400 instead of 421.
void TestShopLimits::onlyTheShopsOwnHostNames_data()
{
    QTest::addColumn<QString>("host"); // {port}: the shop's port
    QTest::addColumn<int>("status");

    QTest::newRow("the address it is bound to") << "127.0.0.1:{port}" << 200;
    QTest::newRow("localhost") << "localhost:{port}" << 200;
    QTest::newRow("localhost in capitals") << "LocalHost:{port}" << 200;
    QTest::newRow("IPv6 loopback") << "[::1]:{port}" << 200;
    QTest::newRow("a name that resolves here") << "rebind.example:{port}" << 421;
    QTest::newRow("no port") << "127.0.0.1" << 421;
    QTest::newRow("another port") << "127.0.0.1:1" << 421;
    QTest::newRow("the bound address inside a longer name") << "127.0.0.1:{port}.rebind.example" << 421;
    QTest::newRow("empty") << "" << 400;
}

void TestShopLimits::onlyTheShopsOwnHostNames()
{
    QFETCH(QString, host);
    QFETCH(int, status);

    const std::string line = "Host: " + host.replace("{port}", QString::number(shop->port())).toStdString();
    // One JSON address and one HTML page, to show that the Host check covers both. A refusal is
    // JSON even where the page itself would be HTML.
    for (const char *target : { "/exe/domain2025.json", "/" }) {
        const auto answer = ShopTestbed::exchange(shop->port(), "GET", target, { line });
        QVERIFY2(answer.status == status, (std::string(target) + " answered " + std::to_string(answer.status)).c_str());
        if (status != 200)
            QCOMPARE(answer.contentType, std::string("application/json; charset=utf-8"));
    }
}

void TestShopLimits::publicBaseNamesTheShopToo()
{
    // A phone on the network pays through the address the README tells the operator to give.
    shop.reset(new ShopTestbed);
    // Has to be set before start(), which is why the shop already started by init() is replaced.
    // This new one leaves rateLimits as the testbed sets it.
    shop->publicBase = "http://192.0.2.7:8848";
    shop->start();
    QCOMPARE(shop->get("/exe/domain2025.json").json, json({ { "exe", "http://192.0.2.7:8848" } }));
    const auto order = shop->createOrder(phoneNumber(1), "1").json;
    const std::string pay = "/pay/" + order["orderId"].get<std::string>();
    // The connection still goes to the local port; only the Host header names the public address.
    // The next request differs in one digit, 8 for 7, and is refused.
    QCOMPARE(ShopTestbed::exchange(shop->port(), "GET", pay, { "Host: 192.0.2.7:8848" }).status, 200);
    QCOMPARE(ShopTestbed::exchange(shop->port(), "GET", pay, { "Host: 192.0.2.8:8848" }).status, 421);
    // The public address must pass both checks, as Host and as Origin, or a phone could open the
    // pay page but not pay.
    const auto paid
        = ShopTestbed::exchange(shop->port(), "POST", pay, { "Host: 192.0.2.7:8848", "Origin: http://192.0.2.7:8848" });
    QCOMPARE(paid.status, 303);
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(1));
}

QTEST_GUILESS_MAIN(TestShopLimits)
#include "tst_shoplimits.moc"
