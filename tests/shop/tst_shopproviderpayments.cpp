#include "pgserver.h"
#include "store.h"

#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

using shop::Order;
using shop::ProviderPayment;
using shop::Store;

// Payments a provider vouched for: each order takes one key, once, whatever arrives twice or at once,
// and an order that ended before its money came is still completed.
class TestShopProviderPayments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void payments_data();
    void payments();
    void oneTradePaysOneOrder();
    void racingPaymentsSellEachKeyOnce();
    void endedOrdersAreClosedOnce();

private:
    // One value that a query over the store's own database gives, -1 if none.
    std::int64_t single(const char *sql);

    std::unique_ptr<PgServer> postgres;
    int databases = 0;
    std::string database; // the PostgreSQL database's name, for the row that runs on PostgreSQL
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<Store> store;
};

namespace {

constexpr std::int64_t madeAt = 1'700'000'000'000;
constexpr std::int64_t lifetime = 600'000;

shop::NewOrder newOrder(const std::string &phone, const std::string &provider, const std::string &address = "10.0.0.1")
{
    shop::NewOrder order;
    order.productId = "449";
    order.versionId = "1";
    order.versionJson = "{}";
    order.phone = phone;
    order.payModel = provider == "wechatpay" ? "2" : "1";
    order.amount = 3990;
    order.createdAt = madeAt;
    order.clientAddress = address;
    order.provider = provider;
    return order;
}

ProviderPayment paymentOf(const Order &order, const std::string &trade)
{
    return { order.provider, order.number, trade, order.amount };
}

} // namespace

// Every test runs on both stores: the one file of a single shop, and the database several shops share.
void TestShopProviderPayments::initTestCase_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestShopProviderPayments::initTestCase()
{
    postgres = std::make_unique<PgServer>();
    QVERIFY2(postgres->isValid(), qPrintable(postgres->error()));
}

void TestShopProviderPayments::init()
{
    QFETCH_GLOBAL(QString, kind);
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    database.clear();
    if (kind == "sqlite") {
        store = std::make_unique<Store>(folder->filePath("shop.db").toStdString());
    } else {
        database = "payments" + std::to_string(++databases);
        store = std::make_unique<Store>(postgres->createDatabase(database));
    }
}

std::int64_t TestShopProviderPayments::single(const char *sql)
{
    if (!database.empty()) {
        const auto rows = postgres->query(database, sql);
        return rows.size() == 1 && rows.front().size() == 1 ? std::stoll(rows.front().front()) : -1;
    }
    sqlite3 *db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open(folder->filePath("shop.db").toUtf8().constData(), &db) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

void TestShopProviderPayments::cleanup()
{
    store.reset();
    folder.reset();
}

void TestShopProviderPayments::payments_data()
{
    QTest::addColumn<QString>("before"); // what happens to the order before the payment arrives
    QTest::addColumn<QString>("provider"); // of the payment
    QTest::addColumn<int>("centsOff");
    QTest::addColumn<int>("keysInStock");
    QTest::addColumn<int>("outcome"); // Store::PayOutcome
    QTest::addColumn<bool>("late");
    QTest::addColumn<qint64>("keyId"); // -1 sold out, 0 unpaid, else a key was sold

    const int paid = int(Store::PayOutcome::Paid);
    QTest::newRow("open order") << ""
                                << "alipay" << 0 << 2 << paid << false << qint64(1);
    QTest::newRow("one cent short") << ""
                                    << "alipay" << -1 << 2 << int(Store::PayOutcome::WrongAmount) << false << qint64(0);
    QTest::newRow("one cent over") << ""
                                   << "alipay" << 1 << 2 << int(Store::PayOutcome::WrongAmount) << false << qint64(0);
    QTest::newRow("another provider's payment")
        << ""
        << "wechatpay" << 0 << 2 << int(Store::PayOutcome::NoSuchOrder) << false << qint64(0);
    QTest::newRow("superseded before the money came") << "superseded"
                                                      << "alipay" << 0 << 2 << paid << true << qint64(1);
    QTest::newRow("expired before the money came") << "expired"
                                                   << "alipay" << 0 << 2 << paid << true << qint64(1);
    QTest::newRow("sold out") << ""
                              << "alipay" << 0 << 0 << paid << false << qint64(-1);
    QTest::newRow("a repeat") << "paid"
                              << "alipay" << 0 << 2 << int(Store::PayOutcome::AlreadyPaid) << false << qint64(1);
}

void TestShopProviderPayments::payments()
{
    QFETCH(QString, before);
    QFETCH(QString, provider);
    QFETCH(int, centsOff);
    QFETCH(int, keysInStock);
    QFETCH(int, outcome);
    QFETCH(bool, late);
    QFETCH(qint64, keyId);
    std::vector<std::string> keys;
    for (int i = 0; i < keysInStock; ++i)
        keys.push_back("KEY-" + std::to_string(i));
    store->addKeys("1", keys, madeAt);

    const Order order = store->createOrder(newOrder("13800000001", "alipay"));
    std::int64_t now = madeAt + 1000;
    Order result;
    if (before == "superseded")
        store->createOrder(newOrder("13800000001", "alipay"));
    else if (before == "expired")
        now = madeAt + lifetime + 1;
    else if (before == "paid")
        QCOMPARE(store->payByProvider(paymentOf(order, "T1"), now, lifetime, &result), Store::PayOutcome::Paid);

    ProviderPayment payment = paymentOf(order, "T1");
    payment.provider = provider.toStdString();
    payment.amount += centsOff;
    QCOMPARE(int(store->payByProvider(payment, now, lifetime, &result)), outcome);

    const Order stored = *store->findById(order.id);
    QCOMPARE(stored.cardKeyId, std::int64_t(keyId));
    QCOMPARE(stored.paid(), keyId != 0);
    QCOMPARE(stored.paidLate, late);
    QCOMPARE(stored.providerTradeNo, std::string(keyId != 0 ? "T1" : ""));
    QCOMPARE(store->counts().soldKeys, std::int64_t(keyId > 0 ? 1 : 0));
    if (keyId > 0)
        QCOMPARE(stored.cardKey, std::string("KEY-0"));
}

void TestShopProviderPayments::oneTradePaysOneOrder()
{
    store->addKeys("1", { "KEY-0", "KEY-1" }, madeAt);
    const Order first = store->createOrder(newOrder("13800000001", "alipay"));
    const Order second = store->createOrder(newOrder("13800000002", "alipay"));
    Order result;
    QCOMPARE(store->payByProvider(paymentOf(first, "T1"), madeAt, lifetime, &result), Store::PayOutcome::Paid);
    // A faulty caller handing the same trade to another order is stopped by the database itself,
    // and the key it would have taken stays unsold.
    QVERIFY_EXCEPTION_THROWN(
        store->payByProvider(paymentOf(second, "T1"), madeAt, lifetime, &result), std::runtime_error);
    QVERIFY(!store->findById(second.id)->paid());
    QCOMPARE(store->counts().soldKeys, std::int64_t(1));
}

void TestShopProviderPayments::racingPaymentsSellEachKeyOnce()
{
    constexpr int orders = 40;
    constexpr int threads = 6;
    std::vector<std::string> keys;
    for (int i = 0; i < orders + 10; ++i)
        keys.push_back("KEY-" + std::to_string(i));
    store->addKeys("1", keys, madeAt);
    std::vector<Order> made;
    for (int i = 0; i < orders; ++i)
        made.push_back(
            store->createOrder(newOrder("1380000" + std::to_string(1000 + i), i % 2 ? "wechatpay" : "alipay")));

    // Every thread pays every order, as notifications, their repeats and queries would.
    std::atomic<int> paid { 0 };
    std::vector<std::thread> payers;
    for (int t = 0; t < threads; ++t) {
        payers.emplace_back([&, t] {
            for (int i = 0; i < orders; ++i) {
                const Order &order = made[std::size_t((i + t * 7) % orders)];
                Order result;
                if (store->payByProvider(paymentOf(order, "T-" + order.number), madeAt, lifetime, &result)
                    == Store::PayOutcome::Paid)
                    ++paid;
            }
        });
    }
    for (auto &payer : payers)
        payer.join();

    QCOMPARE(paid.load(), orders);
    // Read the database itself: one key per order, no key twice.
    QCOMPARE(single("SELECT count(*) FROM card_keys WHERE order_seq IS NOT NULL"), std::int64_t(orders));
    QCOMPARE(
        single("SELECT count(DISTINCT order_seq) FROM card_keys WHERE order_seq IS NOT NULL"), std::int64_t(orders));
    QCOMPARE(single("SELECT count(DISTINCT card_key_id) FROM orders WHERE paid_at IS NOT NULL"), std::int64_t(orders));
    QCOMPARE(
        single("SELECT count(*) FROM orders o JOIN card_keys k ON k.id = o.card_key_id WHERE k.order_seq <> o.seq"),
        std::int64_t(0));
}

void TestShopProviderPayments::endedOrdersAreClosedOnce()
{
    const Order first = store->createOrder(newOrder("13800000001", "alipay"));
    store->createOrder(newOrder("13800000001", "alipay")); // supersedes the first
    store->createOrder(newOrder("13800000002", "")); // the sandbox's own: nothing to close anywhere
    store->endExpired(madeAt + 1, lifetime);
    const auto toClose = store->ordersToClose(10);
    QCOMPARE(toClose.size(), std::size_t(1));
    QCOMPARE(toClose.front().first, first.number);
    QCOMPARE(toClose.front().second, std::string("alipay"));
    store->markClosedAtProvider(first.number);
    QVERIFY(store->ordersToClose(10).empty());
}

QTEST_GUILESS_MAIN(TestShopProviderPayments)
#include "tst_shopproviderpayments.moc"
