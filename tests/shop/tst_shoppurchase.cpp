/*
 * Buys card keys from a running shop over HTTP and checks the JSON answers, the pay pages and the
 * log, reading the store directly where a count of orders or keys has to be exact. The usual path
 * is to stock keys, create an order, pay it by its orderId, poll it by its id and then look it up
 * by phone and version. Qt Test calls init() and cleanup() around each test function and each data
 * row, so orders, keys and clock changes do not carry over. A function whose name ends in _data
 * supplies the rows for its namesake.
 */
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <memory>

using nlohmann::json;

// Purchases through HTTP alone, as the client and the customer's phone make them.
class TestShopPurchase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fullPurchase();
    void linkOnlyVersionSellsNoKey();
    void priceFollowsCoupons_data();
    void priceFollowsCoupons();
    void couponsOnlyWhenOffered_data();
    void couponsOnlyWhenOffered();
    void orderStopsBeingEffective();
    void paidOrderStaysEffective();
    void payingTwiceSellsOneKey();
    void keysComeBackExactly_data();
    void keysComeBackExactly();
    void lookupIsPerPhoneAndVersion();
    void catalogueAnswers();

private:
    std::unique_ptr<ShopTestbed> shop;
};

namespace {

const std::string phone = "13812345678";

// QVERIFY2 can take a QByteArray as its message, which it cannot do with a std::string. dump()
// throws if a string in the document is not valid UTF-8.
QByteArray show(json &document) { return QByteArray::fromStdString(document.dump()); }

// Ids and prices must be JSON strings: the client reads a number there as nothing at all.
bool isNonEmptyString(json &object, const char *key)
{
    // The order matters: on a non-const json, [] adds a missing key as null and throws on a value
    // such as an array or a number. A price sent as the number 39.90 fails at is_string().
    return object.is_object() && object.contains(key) && object[key].is_string()
        && !object[key].get<std::string>().empty();
}

} // namespace

void TestShopPurchase::init()
{
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    // The shop is already serving when a test function begins, so a test that changes the
    // catalogue has to stop it first.
    shop->start();
}

// A failed check returns early from the test function, so teardown belongs here and not at the end
// of each test.
void TestShopPurchase::cleanup() { shop.reset(); }

void TestShopPurchase::fullPurchase()
{
    auto keys = shop->stockKeys("1", 3);

    // A lookup that finds nothing is still a success: status 200 with an empty object, not a 404.
    auto before = shop->lookup(phone, "1");
    QCOMPARE(before.status, 200);
    QVERIFY2(before.json == json::object(), before.body.c_str());

    auto created = shop->createOrder(phone, "1", false, false, "2");
    QCOMPARE(created.status, 200);
    json order = created.json;
    for (const char *key : { "id", "orderId", "aliOrderId", "qrc", "payModel", "tel" })
        QVERIFY2(isNonEmptyString(order, key), key);
    // json compares 0.0 equal to 0, so the type is checked as well.
    QVERIFY2(order["payStatus"] == 0 && order["payStatus"].is_number_integer(), show(order));
    QCOMPARE(order["payModel"], json("2"));
    QCOMPARE(order["tel"], json(phone));
    QCOMPARE(order["useCoupon"], json(false));
    QVERIFY2(!order.contains("cardamom"), "an unpaid order carries no card key");
    // An order has two identifiers: id is what askOrder() polls with, while orderId appears in the
    // pay link and is what pay() and queryByOrderNumber() take.
    const std::string id = order["id"];
    const std::string number = order["orderId"];
    QCOMPARE(order["qrc"].get<std::string>(), shop->base() + "/pay/" + number);
    // The link contains the shop's base address, so its length changes with the host and port as
    // well as with the order number.
    QVERIFY2(order["qrc"].get<std::string>().size() <= 106, "the client draws pay links in a version-5 QR code");
    // Kept to show further down that paying leaves the version's details in the answer unchanged.
    json item = order["versionItem"];
    QCOMPARE(item["id"], json("1"));
    QCOMPARE(item["price"], json("39.90"));

    auto pending = shop->askOrder(id);
    QCOMPARE(pending.status, 200);
    QVERIFY2(pending.json["effective"] == true && pending.json["status"] == 0, pending.body.c_str());
    QVERIFY2(!pending.json.contains("cardamom"), pending.body.c_str());

    auto page = shop->get("/pay/" + number);
    QCOMPARE(page.status, 200);
    QVERIFY2(page.body.find("39.90") != std::string::npos, "the pay page shows the amount");
    QVERIFY2(page.body.find("<form method=\"post\"") != std::string::npos, "the pay page offers to confirm");

    auto paid = shop->pay(number);
    // A 303 sends the browser back to the pay page with a GET, so reloading that page does not
    // post the payment again.
    QCOMPARE(paid.status, 303);
    QCOMPARE(paid.location, "/pay/" + number);

    auto done = shop->askOrder(id);
    json answer = done.json;
    QVERIFY2(answer["effective"] == true && answer["status"] == 1 && answer["status"].is_number_integer(),
        done.body.c_str());
    // Keys are sold in the order they were stocked, so the first of the three is expected.
    QCOMPARE(answer["cardamom"], json(keys.front()));
    QVERIFY2(isNonEmptyString(answer, "cardamomId") && answer["cardamomId"] != "-1", done.body.c_str());
    QVERIFY2(!answer.contains("cardamonId"), "a status answer spells the key id cardamomId");
    QCOMPARE(answer["orderId"], json(number));
    QCOMPARE(answer["tel"], json(phone));
    QCOMPARE(answer["versionItem"], item);

    auto found = shop->lookup(phone, "1");
    QVERIFY2(found.json["payStatus"] == 1 && found.json["payStatus"].is_number_integer(), found.body.c_str());
    QCOMPARE(found.json["id"], json(id));
    QCOMPARE(found.json["cardamom"], json(keys.front()));
    // The same key id travels under two spellings, cardamomId in a status answer and cardamonId in
    // an order. Making them uniform would fail the checks here.
    QCOMPARE(found.json["cardamonId"], answer["cardamomId"]);
    QVERIFY2(!found.json.contains("cardamomId"), "an order spells the key id cardamonId");

    // Finding the order by number must give the very same document as finding it by phone and
    // version, not just the same order.
    auto byNumber = shop->queryByOrderNumber(number);
    QCOMPARE(byNumber.json, found.json);

    auto receipt = shop->get("/pay/" + number);
    QVERIFY2(receipt.body.find("<form") == std::string::npos, "a paid order cannot be paid again from its page");
    QVERIFY2(receipt.body.find(keys.front()) == std::string::npos, "the pay page does not show the card key");
    QVERIFY2(shop->log().find(number + " paid") != std::string::npos, shop->log().c_str());
    QVERIFY2(shop->log().find(keys.front()) == std::string::npos, "card keys never reach the log");
}

void TestShopPurchase::linkOnlyVersionSellsNoKey()
{
    shop->stockKeys("3", 1); // stray keys for a link version must stay unsold
    auto order = shop->createOrder(phone, "3").json;
    QCOMPARE(shop->pay(order["orderId"]).status, 303);

    auto answer = shop->askOrder(order["id"]).json;
    QVERIFY2(answer["status"] == 1, show(answer));
    // A paid order of a version sold as a link is marked by the key id -2, and the buyer gets the
    // address in url2 instead of a key.
    QCOMPARE(answer["cardamomId"], json("-2"));
    QCOMPARE(answer["cardamom"], json(""));
    QCOMPARE(answer["versionItem"]["url2"], json("https://mirror.example/3"));
    QCOMPARE(answer["versionItem"]["url"], json(shop->base() + "/static/pages/download.html"));
    // One key was stocked for this version, so a sale that took keys regardless of the version's
    // kind would count 1 here.
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(0));
}

void TestShopPurchase::priceFollowsCoupons_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("useCoupon");
    QTest::addColumn<bool>("useCoupon2");
    QTest::addColumn<QString>("amount");

    // Version 1 leaves its coupon prices to the shop; version 2 names its own.
    QTest::newRow("1, no coupon") << QString("1") << false << false << QString("39.90");
    // With coupon1 at 10 and coupon2 at 15, the first coupon is subtracted, 39.90 - 10 = 29.90,
    // but the last price is coupon2 itself: 15.00, not 39.90 - 15 = 24.90.
    QTest::newRow("1, first coupon takes coupon1 off") << QString("1") << true << false << QString("29.90");
    QTest::newRow("1, last price is coupon2") << QString("1") << false << true << QString("15.00");
    QTest::newRow("1, last price wins over the coupon") << QString("1") << true << true << QString("15.00");
    QTest::newRow("2, no coupon") << QString("2") << false << false << QString("69.90");
    // The shop's own rule would give 69.90 - 10 = 59.90 here, and 15.00 in the next row, so these
    // amounts show that the version's prices take precedence.
    QTest::newRow("2, its own coupon price") << QString("2") << true << false << QString("49.90");
    QTest::newRow("2, its own last price") << QString("2") << true << true << QString("19.90");
}

void TestShopPurchase::priceFollowsCoupons()
{
    // QFETCH finds a column by the variable's name and needs the same type, so a column renamed or
    // retyped in the _data function must change here too.
    QFETCH(QString, version);
    QFETCH(bool, useCoupon);
    QFETCH(bool, useCoupon2);
    QFETCH(QString, amount);

    auto created = shop->createOrder(phone, version.toStdString(), useCoupon, useCoupon2);
    QCOMPARE(created.status, 200);
    QCOMPARE(created.json["amount"], json(amount.toStdString()));
    // The order repeats the flag as it was asked for, not which price won: it is true in the row
    // where the last price overrides the coupon, and false when only the last price is used.
    QCOMPARE(created.json["useCoupon"], json(useCoupon));
    auto page = shop->get("/pay/" + created.json["orderId"].get<std::string>());
    // The currency sign anchors the search at the start of the amount; without it, 9.90 would also
    // be found inside 39.90.
    QVERIFY2(page.body.find("￥" + amount.toStdString()) != std::string::npos, "the pay page asks for the amount");
}

void TestShopPurchase::couponsOnlyWhenOffered_data()
{
    QTest::addColumn<int>("coupon1");
    QTest::addColumn<int>("coupon2");
    QTest::addColumn<bool>("useCoupon");
    QTest::addColumn<bool>("useCoupon2");
    QTest::addColumn<int>("status");

    // The client offers the first coupon while either amount is set, the last price only
    // while coupon2 is.
    QTest::newRow("no offers, first coupon") << 0 << 0 << true << false << 400;
    QTest::newRow("no offers, last price") << 0 << 0 << false << true << 400;
    QTest::newRow("coupon1 only, last price") << 10 << 0 << false << true << 400;
    QTest::newRow("coupon1 only, first coupon") << 10 << 0 << true << false << 200;
    // A first coupon worth 0 is still accepted because coupon2 is set. Refusing it on coupon1
    // alone would fail this row.
    QTest::newRow("coupon2 only, a 0-yuan first coupon") << 0 << 15 << true << false << 200;
    QTest::newRow("no offers, full price") << 0 << 0 << false << false << 200;
}

void TestShopPurchase::couponsOnlyWhenOffered()
{
    QFETCH(int, coupon1);
    QFETCH(int, coupon2);
    QFETCH(bool, useCoupon);
    QFETCH(bool, useCoupon2);
    QFETCH(int, status);

    shop->stop();
    // Changed between stop() and start(), as init() has already started the shop with the default
    // amounts.
    shop->catalogue["product"]["coupon1"] = coupon1;
    shop->catalogue["product"]["coupon2"] = coupon2;
    shop->start();
    auto answer = shop->createOrder(phone, "1", useCoupon, useCoupon2);
    QVERIFY2(answer.status == status, answer.body.c_str());
    // A refused request must leave no order behind, so the count is checked as well as the status.
    QCOMPARE(shop->store().counts().orders, std::int64_t(status == 200 ? 1 : 0));
}

void TestShopPurchase::orderStopsBeingEffective()
{
    shop->stockKeys("1", 1);
    auto first = shop->createOrder(phone, "1").json;
    const std::string firstId = first["id"];

    // Orders of another phone or another version do not replace it.
    shop->createOrder("13900000000", "1");
    shop->createOrder(phone, "2");
    // The lifetime is 600,000 ms. At an age of 599,999 ms the order is still effective, and the 1
    // ms added below ends it, so the limit itself is already too late. This precision needs a
    // clock that moves only through advanceClock().
    shop->advanceClock(600 * 1000 - 1);
    QVERIFY2(shop->askOrder(firstId).json["effective"] == true, "effective until the lifetime has passed");

    shop->advanceClock(1);
    QVERIFY2(shop->askOrder(firstId).json["effective"] == false, "not effective once the lifetime has passed");
    QCOMPARE(shop->pay(first["orderId"]).status, 409);
    QVERIFY2(shop->askOrder(firstId).json["status"] == 0, "an expired order cannot be paid");

    // Both orders are for the same phone and version, so the third ends the second at once, with
    // no time passing.
    auto second = shop->createOrder(phone, "1").json;
    auto third = shop->createOrder(phone, "1").json;
    QVERIFY2(shop->askOrder(second["id"]).json["effective"] == false, "replaced by a newer order");
    QVERIFY2(shop->askOrder(third["id"]).json["effective"] == true, "the newest order is the one to pay");
    QCOMPARE(shop->pay(second["orderId"]).status, 409);
    // The payments refused for the first and second orders must not have used up the only key, or
    // the third could not be delivered.
    QCOMPARE(shop->store().unsoldKeys("1"), std::int64_t(1));
    QCOMPARE(shop->pay(third["orderId"]).status, 303);
}

void TestShopPurchase::paidOrderStaysEffective()
{
    // The client tests effective before paid, so a paid order must stay effective.
    shop->stockKeys("1", 1);
    auto order = shop->createOrder(phone, "1").json;
    shop->pay(order["orderId"]);
    // Both things that end an unpaid order happen to this paid one: a newer order for the same
    // phone and version, then an hour, six times the lifetime.
    shop->createOrder(phone, "1");
    shop->advanceClock(3600 * 1000);
    auto answer = shop->askOrder(order["id"]).json;
    QVERIFY2(answer["effective"] == true && answer["status"] == 1, show(answer));
}

void TestShopPurchase::payingTwiceSellsOneKey()
{
    auto keys = shop->stockKeys("1", 2);
    auto order = shop->createOrder(phone, "1").json;
    QCOMPARE(shop->pay(order["orderId"]).status, 303);
    // Paying again is answered like the first time, not with an error, yet one of the two keys
    // must remain unsold.
    QCOMPARE(shop->pay(order["orderId"]).status, 303);
    QCOMPARE(shop->askOrder(order["id"]).json["cardamom"], json(keys[0]));
    QCOMPARE(shop->store().unsoldKeys("1"), std::int64_t(1));
}

void TestShopPurchase::keysComeBackExactly_data()
{
    QTest::addColumn<QString>("key");

    // Account texts as operators paste them, with what JSON must escape.
    QTest::newRow("quotes and backslashes") << QString(R"(user"name\pass\"word)");
    QTest::newRow("tab and control character") << QString("account\tpassword\x01end");
    QTest::newRow("Chinese") << QString("账号：小明 密码：一二三");
    // One character of four UTF-8 bytes, which QString holds as a surrogate pair; toStdString()
    // turns it back into the same four bytes.
    QTest::newRow("outside the basic plane") << QString::fromUtf8("key-\xF0\x9F\x94\x91");
    // Must come back as one string value, not as a cardamom field of its own.
    QTest::newRow("looks like JSON") << QString(R"({"cardamom":"stolen"})");
}

void TestShopPurchase::keysComeBackExactly()
{
    QFETCH(QString, key);

    const std::string text = key.toStdString();
    shop->store().addKeys("1", { text }, 0);
    auto order = shop->createOrder(phone, "1").json;
    shop->pay(order["orderId"]);
    auto answer = shop->askOrder(order["id"]);
    // A key escaped wrongly can spoil the whole answer, so the raw body is shown before a field is
    // read from it.
    QVERIFY2(answer.json.is_object(), answer.body.c_str());
    // The parsed values are compared, so how the shop escapes a character does not matter as long
    // as the text comes back the same.
    QCOMPARE(answer.json["cardamom"], json(text));
    QCOMPARE(shop->lookup(phone, "1").json["cardamom"], json(text));
}

void TestShopPurchase::lookupIsPerPhoneAndVersion()
{
    shop->stockKeys("1", 2);
    auto older = shop->createOrder(phone, "1").json;
    shop->pay(older["orderId"]);
    shop->createOrder(phone, "2"); // unpaid: a lookup never finds it

    QCOMPARE(shop->lookup(phone, "1").json["id"], older["id"]);
    QVERIFY2(shop->lookup(phone, "2").json == json::object(), "an unpaid order is not found");
    QVERIFY2(shop->lookup(phone, "3").json == json::object(), "another version of the product is bought apart");
    QVERIFY2(shop->lookup("13900000000", "1").json == json::object(), "another phone finds nothing");
    // A version the catalogue does not have gets the same empty answer as one never bought, not an
    // error.
    QVERIFY2(shop->lookup(phone, "99").json == json::object(), "an unknown version finds nothing");

    auto newer = shop->createOrder(phone, "1").json;
    shop->pay(newer["orderId"]);
    // With two paid orders for the same phone and version, the lookup gives the newer one.
    QCOMPARE(shop->lookup(phone, "1").json["id"], newer["id"]);
    // The two paid orders and the unpaid one for version 2; the lookups in between must not have
    // created any.
    QCOMPARE(shop->store().counts().orders, std::int64_t(3));
}

void TestShopPurchase::catalogueAnswers()
{
    auto discovery = shop->get("/exe/domain2025.json");
    // The doubled braces matter: nlohmann reads a list of pairs that start with a string as an
    // object, here one with the single key exe.
    QCOMPARE(discovery.json, json({ { "exe", shop->base() } }));
    // A prefix test, so a charset after the media type is allowed.
    QVERIFY2(discovery.contentType.rfind("application/json", 0) == 0, discovery.contentType.c_str());

    auto product = shop->get("/public/product.json?id=449").json;
    QCOMPARE(product["id"], json("449"));
    QCOMPARE(product["payModel"], json("1"));
    // Unlike ids and prices, the coupon amounts are JSON integers.
    QVERIFY2(product["coupon1"] == 10 && product["coupon1"].is_number_integer(), show(product));
    QVERIFY2(product["coupon2"] == 15 && product["coupon2"].is_number_integer(), show(product));
    QCOMPARE(product["customServiceUrl"], json("https://service.example/kefu"));
    QCOMPARE(product["scanPng"], json(""));
    const std::string icon = product["icon"];
    QCOMPARE(icon, shop->base() + "/static/pictures/icon.png");
    // The icon's address is absolute while get() takes a path, so the base is cut off; the check
    // above guarantees that it is there.
    auto picture = shop->get(icon.substr(shop->base().size()));
    QCOMPARE(picture.status, 200);
    QCOMPARE(picture.contentType, std::string("image/png"));
    QCOMPARE(picture.body, std::string("\x89PNG\r\n\x1a\n-test-icon-"));

    auto versions = shop->get("/public/version_list.json?id=449").json;
    QVERIFY2(versions.is_array() && versions.size() == 3, show(versions));
    for (auto &version : versions) {
        for (const char *key : { "id", "name", "url", "price", "prePrice", "prePrice2", "diffPrice" })
            QVERIFY2(isNonEmptyString(version, key), (show(version) + " lacks " + key).constData());
    }
    QCOMPARE(versions[0]["prePrice"], json("29.90"));
    // This version names no coupon prices, so both figures come from coupon1: 39.90 - 10 = 29.90,
    // a difference of 10.00.
    QCOMPARE(versions[0]["diffPrice"], json("10.00"));
    // contains() is used because reading a missing key with [] would add it to the document.
    QVERIFY2(!versions[0].contains("url2"), "url2 is sent only where the catalogue has one");
    QCOMPARE(versions[2]["url2"], json("https://mirror.example/3"));

    auto config = shop->get("/public/config?key=exe_config").json;
    QCOMPARE(config["showKefuBtn"], json(true));
    // The $price$ placeholder is sent as it stands, not filled in by the shop. The order of the
    // keys does not affect the comparison.
    QCOMPARE(config["text3"], json({ { "text", "原价$price$元" }, { "r", 230 }, { "g", 67 }, { "b", 64 } }));
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestShopPurchase)
#include "tst_shoppurchase.moc"
