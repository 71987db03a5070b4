/*
 * Runs orders through a shop on a movable clock and checks when they stop being payable, when they
 * are deleted and what a restart or an older database does to them. A global table names the
 * store, so the test functions run once on SQLite and once on PostgreSQL. One PostgreSQL server
 * and one temporary directory serve the whole run, while init gives a row its own shop on a fresh
 * database and cleanup destroys it. The tests mostly speak HTTP to the shop and look into its
 * store where a request would disturb what is being measured. Those about older databases or
 * restarts stop the shop, change its settings and start it again, in that order.
 */
#include "pgserver.h"
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <sqlite3.h>

#include <memory>

using nlohmann::json;

// What may end an order, and what may never: a stranger's order, a HEAD request, a clock set back.
// Every case runs on both stores: an SQLite file, and a PostgreSQL database.
class TestShopOrders : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: initTestCase_data and initTestCase run once before the
    // tests, init and cleanup around each data row, and a slot ending in _data fills the table of
    // the test it is named after.
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void supersededOnlyFromItsOwnAddress_data();
    void supersededOnlyFromItsOwnAddress();
    void onlyGetCreatesAnOrder_data();
    void onlyGetCreatesAnOrder();
    void expiryNeverComesBack_data();
    void expiryNeverComesBack();
    // Has no table of its own, yet still runs once per store because of the global one.
    void unpaidOrdersAreDeletedPaidKept();
    void firstRoundDatabaseCarriesOn();
    void firstRoundOpenOrderIsReplacedFromAnyAddress_data();
    void firstRoundOpenOrderIsReplacedFromAnyAddress();
    void clockSetBackAcrossARestart_data();
    void clockSetBackAcrossARestart();

private:
    // A new, empty database of the store the row names.
    std::string freshDatabase(const QString &store);
    // A database as the first round's shop left it, of the store the row names.
    std::string firstRoundDatabase(const QString &store);

    // Members are destroyed in reverse order, so a shop still alive goes before the directory and
    // the server its database lives in.
    std::unique_ptr<PgServer> postgres;
    // Counts the databases made so far, for unique names; firstRoundDatabase also reads it to
    // rebuild the name just given out.
    int databases = 0;
    std::unique_ptr<QTemporaryDir> files;
    std::unique_ptr<ShopTestbed> shop;
};

namespace {

// A std::string, not a literal, so that orderTarget can join it to literals with +.
const std::string phone = "13812345678";

// The phone is fixed, so two orders made with this target differ in version and sending address
// alone.
std::string orderTarget(const std::string &versionId)
{
    return "/public/order.json?phone=" + phone + "&versionId=" + versionId
        + "&useCoupon=false&useCoupon2=false&payModel=1";
}

// Whether the order is still stored, and has ended.
bool endedButKept(ShopTestbed &shop, const std::string &id)
{
    // A deleted order gives false just as an open one does, so a caller waiting for true also
    // learns that the order was not removed.
    const auto stored = shop.store().findById(id);
    return stored && stored->ended;
}

json createFrom(int port, const std::string &address, const std::string &versionId = "1")
{
    // A refused order comes back as JSON without "orderId"; callers that need the order check for
    // that key first.
    return ShopTestbed::exchange(port, "GET", orderTarget(versionId), {}, address).json;
}

// The first round's orders: two orders of one phone (the older one replaced by the newer, which is
// still open) and a paid one. Orders had no client address then.
const char *const firstRoundOrders = R"sql(
INSERT INTO orders (id, number, product_id, version_id, version_json, sells_keys, phone, pay_model, use_coupon,
    use_coupon2, amount, created_at, paid_at, card_key_id) VALUES
    ('old', '20231114221320000001', '449', '1', '{"id":"1"}', 1, '13800000001', '1', 0, 0, 3990, 1700000000000,
     NULL, NULL),
    ('new', '20231114221320000002', '449', '1', '{"id":"1"}', 1, '13800000001', '1', 0, 0, 3990, 1700000000000,
     NULL, NULL),
    ('paid', '20231114221320000003', '449', '1', '{"id":"1"}', 1, '13800000002', '1', 0, 0, 3990, 1699000000000,
     1699000001000, -1);
)sql";

// The first round's schema in PostgreSQL's words, at schema version 1.
const char *const firstRoundPostgres = R"sql(
CREATE TABLE orders (seq BIGSERIAL PRIMARY KEY, id TEXT NOT NULL UNIQUE, number TEXT NOT NULL UNIQUE,
    product_id TEXT NOT NULL, version_id TEXT NOT NULL, version_json TEXT NOT NULL, sells_keys INTEGER NOT NULL,
    phone TEXT NOT NULL, pay_model TEXT NOT NULL, use_coupon INTEGER NOT NULL, use_coupon2 INTEGER NOT NULL,
    amount BIGINT NOT NULL, created_at BIGINT NOT NULL, paid_at BIGINT, card_key_id BIGINT);
CREATE INDEX orders_by_customer ON orders (phone, version_id, seq);
CREATE TABLE card_keys (id BIGSERIAL PRIMARY KEY, version_id TEXT NOT NULL, secret TEXT NOT NULL,
    order_seq BIGINT UNIQUE REFERENCES orders (seq), added_at BIGINT NOT NULL, UNIQUE (version_id, secret));
CREATE INDEX card_keys_unsold ON card_keys (version_id, id) WHERE order_seq IS NULL;
CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
)sql";

bool writeFirstRoundDatabase(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    const char *const firstRound = R"sql(
CREATE TABLE orders (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, number TEXT NOT NULL UNIQUE,
    product_id TEXT NOT NULL, version_id TEXT NOT NULL, version_json TEXT NOT NULL, sells_keys INTEGER NOT NULL,
    phone TEXT NOT NULL, pay_model TEXT NOT NULL, use_coupon INTEGER NOT NULL, use_coupon2 INTEGER NOT NULL,
    amount INTEGER NOT NULL, created_at INTEGER NOT NULL, paid_at INTEGER, card_key_id INTEGER);
CREATE INDEX orders_by_customer ON orders (phone, version_id, seq);
CREATE TABLE card_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id TEXT NOT NULL, secret TEXT NOT NULL,
    order_seq INTEGER UNIQUE REFERENCES orders (seq), added_at INTEGER NOT NULL, UNIQUE (version_id, secret));
CREATE INDEX card_keys_unsold ON card_keys (version_id, id) WHERE order_seq IS NULL;
CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
PRAGMA user_version = 1;
)sql";
    // The orders go in only if the schema did. "old" and "new" share one created_at, so their
    // insertion order, kept in seq, is what tells the newer from the older. The paid order's
    // card_key_id of -1 is accepted because that column references no table.
    const bool written = sqlite3_exec(db, firstRound, nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, firstRoundOrders, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written;
}

} // namespace

// This is the global table: its rows multiply those of each test function, so a test with three
// rows runs six times.
void TestShopOrders::initTestCase_data()
{
    QTest::addColumn<QString>("store");

    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestShopOrders::initTestCase()
{
    postgres = std::make_unique<PgServer>();
    // A failure here ends the run before any test, the SQLite rows included, and shows the
    // server's own error text.
    QVERIFY2(postgres->isValid(), qPrintable(postgres->error()));
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(files->isValid());
}

std::string TestShopOrders::freshDatabase(const QString &store)
{
    // Incremented before use, so the names run orders1, orders2 and on, across both stores; no two
    // tests share a database.
    const std::string name = "orders" + std::to_string(++databases);
    if (store == "sqlite")
        return files->filePath(QString::fromStdString(name + ".db")).toStdString();
    return postgres->createDatabase(name);
}

std::string TestShopOrders::firstRoundDatabase(const QString &store)
{
    const std::string where = freshDatabase(store);
    // An empty string means failure, which callers must check before opening the result.
    if (store == "sqlite")
        return writeFirstRoundDatabase(where) ? where : std::string();
    // The query takes the database's name, not the string the store opens it by, so the name is
    // built again from the counter, which freshDatabase has just raised.
    const std::string name = "orders" + std::to_string(databases);
    // The schema must come first, as the orders are inserted into its table.
    for (const char *sql : { firstRoundPostgres, firstRoundOrders }) {
        // Neither script selects anything, so any text in the answer is taken as a failure.
        const auto answer = postgres->query(name, sql);
        if (!answer.empty())
            return std::string();
    }
    return where;
}

void TestShopOrders::init()
{
    QFETCH_GLOBAL(QString, store);
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    // Must be set before start, which opens the shop on it.
    shop->database = freshDatabase(store);
    shop->start();
    // Keys go to version 1 alone. Three are enough, as no row pays more than two orders of that
    // version.
    shop->stockKeys("1", 3);
}

// Runs after failed rows too, so a database or lifetime set by one row does not reach the next.
void TestShopOrders::cleanup() { shop.reset(); }

void TestShopOrders::supersededOnlyFromItsOwnAddress_data()
{
    QTest::addColumn<QString>("secondFrom");
    QTest::addColumn<QString>("secondVersion");
    QTest::addColumn<bool>("firstStaysPayable");

    // The first order always comes from 127.0.0.1, for 13812345678 and version 1.
    QTest::newRow("the customer switching, same address") << "127.0.0.1"
                                                          << "1" << false;
    // Against the first row, this one changes the address alone and the next the version alone:
    // both must match for a new order to end the earlier one.
    QTest::newRow("a stranger, another address") << "127.0.0.9"
                                                 << "1" << true;
    QTest::newRow("the customer, another version") << "127.0.0.1"
                                                   << "2" << true;
}

void TestShopOrders::supersededOnlyFromItsOwnAddress()
{
    QFETCH(QString, secondFrom);
    QFETCH(QString, secondVersion);
    QFETCH(bool, firstStaysPayable);

    const json first = createFrom(shop->port(), "127.0.0.1");
    const json second = createFrom(shop->port(), secondFrom.toStdString(), secondVersion.toStdString());
    // Indexing a const json by a missing key is undefined, so both orders are checked before their
    // fields are read.
    QVERIFY2(first.contains("orderId") && second.contains("orderId"), (first.dump() + second.dump()).c_str());

    QCOMPARE(shop->askOrder(first["id"]).json["effective"], json(firstStaysPayable));
    QCOMPARE(shop->askOrder(second["id"]).json["effective"], json(true));
    QCOMPARE(shop->pay(first["orderId"]).status, firstStaysPayable ? 303 : 409);
    QCOMPARE(shop->pay(second["orderId"]).status, 303);
    // Asked after the second order was paid: that payment must not have marked the first one paid
    // as well.
    QCOMPARE(shop->askOrder(first["id"]).json["status"], json(firstStaysPayable ? 1 : 0));
}

void TestShopOrders::onlyGetCreatesAnOrder_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("status");

    QTest::newRow("HEAD") << "HEAD" << 405;
    QTest::newRow("POST") << "POST" << 404;
    QTest::newRow("PUT") << "PUT" << 404;
}

void TestShopOrders::onlyGetCreatesAnOrder()
{
    QFETCH(QString, method);
    QFETCH(int, status);

    const json open = createFrom(shop->port(), "127.0.0.1");
    auto answer = ShopTestbed::exchange(shop->port(), method.toStdString(), orderTarget("1"));
    QCOMPARE(answer.status, status);
    // HTTP requires a 405 answer to name the allowed methods in its Allow header.
    if (status == 405)
        QCOMPARE(answer.headers["allow"], std::string("GET"));
    // The one order is the open one made above; the request under test added none.
    QCOMPARE(shop->store().counts().orders, std::int64_t(1));
    // Nor does it end the open order, as a new one would.
    QCOMPARE(shop->askOrder(open["id"]).json["effective"], json(true));
    // HEAD elsewhere answers as GET does, without a body.
    const auto head
        = ShopTestbed::exchange(shop->port(), "HEAD", "/public/askOrder.json?id=" + open["id"].get<std::string>());
    QCOMPARE(head.status, 200);
    QCOMPARE(head.body, std::string());
}

void TestShopOrders::expiryNeverComesBack_data()
{
    QTest::addColumn<QString>("seenBy"); // what notices the order expired before the clock goes back

    QTest::newRow("the client's poll") << "poll";
    QTest::newRow("the pay page") << "page";
    QTest::newRow("a payment") << "pay";
    QTest::newRow("nobody but the shop's tidying") << "tidying";
}

void TestShopOrders::expiryNeverComesBack()
{
    QFETCH(QString, seenBy);

    const json order = createFrom(shop->port(), "127.0.0.1");
    const std::string id = order["id"];
    const std::string number = order["orderId"];
    shop->advanceClock(600'000);
    // Exactly one of these notices the expiry, at an age of exactly 600,000 ms, which already
    // counts as expired. The tidying case looks into the store, because asking the shop would
    // itself be a way of noticing.
    if (seenBy == "poll")
        QCOMPARE(shop->askOrder(id).json["effective"], json(false));
    else if (seenBy == "page")
        QVERIFY(shop->get("/pay/" + number).body.find("订单已失效") != std::string::npos);
    else if (seenBy == "pay")
        QCOMPARE(shop->pay(number).status, 409);
    else
        QTRY_VERIFY_WITH_TIMEOUT(endedButKept(*shop, id), 10000);

    // The system clock is set back by nine minutes: the order would be one minute old again.
    shop->advanceClock(-540'000);
    // By the clock the order is now 600,000 - 540,000 = 60,000 ms old, well within its lifetime,
    // so this holds only if its end was recorded and not worked out afresh from its age.
    QCOMPARE(shop->askOrder(id).json["effective"], json(false));
    QVERIFY(shop->get("/").body.find("<form") == std::string::npos);
    QCOMPARE(shop->pay(number).status, 409);
    QCOMPARE(shop->askOrder(id).json["status"], json(0));
}

void TestShopOrders::unpaidOrdersAreDeletedPaidKept()
{
    const json unpaid = createFrom(shop->port(), "127.0.0.1", "1");
    // Another version, because a second order for version 1 from the same phone and address would
    // end the unpaid one.
    const json paid = createFrom(shop->port(), "127.0.0.1", "2");
    QCOMPARE(shop->pay(paid["orderId"]).status, 303);

    // A day after its lifetime, less a millisecond: ended, still there.
    shop->advanceClock(600'000 + 24 * 3600'000 - 1);
    QTRY_VERIFY_WITH_TIMEOUT(endedButKept(*shop, unpaid["id"]), 10000);
    // Room for one more tidying, which must not delete it yet.
    QTest::qWait(200);
    // The limit is 600,000 + 86,400,000 = 87,000,000 ms and the order is 86,999,999 ms old. The
    // shop's clock moves only when advanced, so the real wait above does not carry it over.
    QCOMPARE(shop->askOrder(unpaid["id"]).json["status"], json(0));

    shop->advanceClock(1);
    // A deleted order answers with an empty object. Deletion waits for the next tidying, hence the
    // repeated asking.
    QTRY_COMPARE_WITH_TIMEOUT(shop->askOrder(unpaid["id"]).json, json::object(), 10000);
    QCOMPARE(shop->askOrder(paid["id"]).json["status"], json(1));
    QCOMPARE(shop->lookup(phone, "2").json["orderId"], paid["orderId"]);
    QCOMPARE(shop->store().counts().orders, std::int64_t(1));
}

void TestShopOrders::firstRoundDatabaseCarriesOn()
{
    QFETCH_GLOBAL(QString, store);
    const std::string where = firstRoundDatabase(store);
    QVERIFY(!where.empty());

    // Opens the store directly, without a shop; the one init started keeps running on its own
    // database.
    shop::Store opened(where);
    // The time asked about is the moment the order was created, so age cannot be what makes it
    // ineffective.
    QVERIFY2(!isEffective(*opened.findById("old"), 1'700'000'000'000, 600'000), "replaced stays replaced");
    const auto open = opened.findById("new");
    QVERIFY(open && isEffective(*open, 1'700'000'000'000, 600'000));
    // The first round's table has no such column, so the token must have been supplied on opening.
    QCOMPARE(int(open->homeToken.size()), 32);
    QCOMPARE(opened.latestPaid("449", "13800000002", "1")->id, std::string("paid"));
    // Just "new" is left: "old" was replaced and the third order is paid.
    QCOMPARE(int(opened.payableOrders(1'700'000'000'000, 600'000, 20).size()), 1);
    shop::Order paid;
    // This database holds no card keys at all, and the payment must succeed all the same.
    QCOMPARE(opened.payByHomeToken(open->homeToken, 1'700'000'000'000, 600'000, &paid), shop::Store::PayOutcome::Paid);
    QCOMPARE(paid.id, std::string("new"));
}

void TestShopOrders::firstRoundOpenOrderIsReplacedFromAnyAddress_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("stillPayable");

    QTest::newRow("the same phone and version") << "1" << false;
    QTest::newRow("the same phone, another version") << "2" << true;
}

// The open order of a first-round database has no address; the customer's next order, from whatever
// address, replaces it, or it would take a card key while the client watches the new one.
void TestShopOrders::firstRoundOpenOrderIsReplacedFromAnyAddress()
{
    QFETCH(QString, version);
    QFETCH(bool, stillPayable);
    QFETCH_GLOBAL(QString, store);
    // The shop from init runs on an empty database; it is stopped, pointed at the older one and
    // started again. The keys stocked by init stay behind in the first.
    shop->stop();
    shop->database = firstRoundDatabase(store);
    QVERIFY(!shop->database.empty());
    shop->start();

    // Orders for the phone of the stored open order, not the one orderTarget uses.
    const json newer = ShopTestbed::exchange(shop->port(), "GET",
        "/public/order.json?phone=13800000001&versionId=" + version.toStdString()
            + "&useCoupon=false&useCoupon2=false&payModel=1",
        {}, "127.0.0.5")
                           .json;
    QVERIFY2(newer.contains("orderId"), newer.dump().c_str());
    // The second row can hold only while the shop's clock is within the lifetime of
    // 1,700,000,000,000 ms, when "new" was created.
    QCOMPARE(shop->askOrder("new").json["effective"], json(stillPayable));
    QCOMPARE(shop->pay("20231114221320000002").status, stillPayable ? 303 : 409);
    QCOMPARE(shop->askOrder(newer["id"]).json["effective"], json(true));
}

void TestShopOrders::clockSetBackAcrossARestart_data()
{
    QTest::addColumn<int>("runsOnMs"); // how long the shop runs after the order, before the restart
    QTest::addColumn<int>("afterRestartMs");
    QTest::addColumn<bool>("payable");

    // The order lives 5 s; the clock goes back an hour with the restart.
    QTest::newRow("restarted at once, 7 s later") << 0 << 7000 << false;
    // 4,000 + 1,500 = 5,500 ms exceeds the 5,000 ms lifetime, though neither part does alone: time
    // before and after the restart must add up.
    QTest::newRow("ran 4 s on, 1.5 s later") << 4000 << 1500 << false;
    QTest::newRow("restarted at once, 3 s later") << 0 << 3000 << true;
}

void TestShopOrders::clockSetBackAcrossARestart()
{
    QFETCH(int, runsOnMs);
    QFETCH(int, afterRestartMs);
    QFETCH(bool, payable);
    shop->stop();
    // Set while the shop is stopped, so that the next start takes it up.
    shop->lifetimeSeconds = 5;
    shop->start();

    const json order = createFrom(shop->port(), "127.0.0.1");
    const std::int64_t madeAt = shop->now();
    shop->advanceClock(runsOnMs);
    // The shop notes the time as it tidies, every 20 ms here.
    QTRY_VERIFY_WITH_TIMEOUT(shop->store().latestTime() >= madeAt + runsOnMs, 10000);
    // Stopped only once the store holds the latest time; otherwise the 4 s run would be lost, and
    // 1.5 s after the restart the order would still look payable.
    shop->stop();
    // Set back while the shop is down, so the new run first sees a clock an hour before the order
    // was made and has just the stored time to go by.
    shop->advanceClock(-3'600'000);
    shop->start();
    shop->advanceClock(afterRestartMs);

    // With 3,000 ms after the restart the order must still be open: the step back may neither
    // lengthen its life nor end it early.
    QCOMPARE(shop->askOrder(order["id"]).json["effective"], json(payable));
    QCOMPARE(shop->pay(order["orderId"]).status, payable ? 303 : 409);
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(payable ? 1 : 0));
}

// Needs no display. The .moc include after it is required because a class with Q_OBJECT is defined
// in this source file.
QTEST_GUILESS_MAIN(TestShopOrders)
#include "tst_shoporders.moc"
