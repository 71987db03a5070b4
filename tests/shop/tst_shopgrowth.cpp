#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// What grows with the shop's history and what must not: the write-ahead log under steady writes,
// and the rows the home page and the phone lookup examine as the orders pile up.
class TestShopGrowth : public QObject
{
    Q_OBJECT

private slots:
    void logStaysBoundedUnderSteadyWrites();
    void homePageCostDoesNotGrow();
    void lookupCostDoesNotGrow();
};

namespace {

constexpr std::int64_t lifetimeMs = 600'000;
constexpr std::int64_t start = 1'700'000'000'000;

shop::NewOrder newOrder(const std::string &phone, std::int64_t createdAt, const std::string &from = "127.0.0.1")
{
    shop::NewOrder order;
    order.productId = "449";
    order.versionId = "1";
    order.versionJson = R"({"id":"1","name":"标准版","price":"39.90"})";
    order.phone = phone;
    order.payModel = "1";
    order.amount = 3990;
    order.createdAt = createdAt;
    order.clientAddress = from;
    return order;
}

std::string phoneOf(int i) { return "139" + QString::number(i).rightJustified(8, '0').toStdString(); }

// The store's history: count orders over the last days, long expired, every fifth paid; 30 open
// ones made in the last minutes; and, newest of all, as many as count again from one address that
// keeps replacing its own order.
void fill(shop::Store &store, int count)
{
    store.addKeys("1", { "KEY-A" }, start);
    shop::Order ignored;
    for (int i = 0; i < count; ++i) {
        const auto made = store.createOrder(newOrder(phoneOf(i), start - 3 * 24 * 3600'000LL + i));
        if (i % 5 == 0)
            store.pay(made.number, start - 3 * 24 * 3600'000LL + i + 1, lifetimeMs, &ignored);
    }
    for (int i = 0; i < 30; ++i)
        store.createOrder(newOrder(phoneOf(count + i), start - 300'000 + i));
    for (int i = 0; i < count; ++i)
        store.createOrder(newOrder("13700000000", start - 100'000 + i, "127.0.0.9"));
}

} // namespace

void TestShopGrowth::logStaysBoundedUnderSteadyWrites()
{
    // Orders made as fast as two writers can while two readers never stop reading: the case in which
    // a passive checkpoint never gets to start the log over.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    shop::Store store(folder.path().toStdString() + "/shop.db");
    constexpr int perWriter = 2500;
    std::atomic<bool> writing { true };
    std::atomic<long long> largest { 0 };
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
                store.createOrder(newOrder(phoneOf(w * perWriter + i), start + i));
                long long seen = largest;
                const long long now = store.walBytes();
                while (now > seen && !largest.compare_exchange_weak(seen, now)) { }
            }
        });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (writing) {
                store.payableOrders(start, lifetimeMs, 20);
                store.findById("0123456789abcdef0123456789abcdef");
            }
        });
    for (auto &thread : threads)
        thread.join();
    writing = false;
    for (auto &reader : readers)
        reader.join();

    QCOMPARE(store.counts().orders, std::int64_t(2 * perWriter));
    qDebug() << "largest log" << largest.load() << "bytes after" << 2 * perWriter << "orders";
    // The limit, 4 MiB, and the pages of the writes that race a checkpoint; without truncating
    // checkpoints this run leaves a log of about 65 MB.
    QVERIFY2(largest < 6 * 1024 * 1024, qPrintable(QString("the log reached %1 bytes").arg(largest.load())));
}

void TestShopGrowth::homePageCostDoesNotGrow()
{
    std::vector<shop::Store::QueryCost> costs;
    for (int history : { 500, 4000 }) {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        shop::Store store(folder.path().toStdString() + "/shop.db");
        fill(store, history);
        const auto listed = store.payableOrders(start, lifetimeMs, 20);
        costs.push_back(shop::Store::lastQueryCost());
        QCOMPARE(int(listed.size()), 20);
        QCOMPARE(listed.front().phone, std::string("13700000000"));
        QCOMPARE(listed.back().phone, phoneOf(history + 11));
    }
    qDebug() << "home page steps at 500 and 4,000 orders:" << costs[0].virtualMachineSteps
             << costs[1].virtualMachineSteps;
    QCOMPARE(costs[1].fullScanSteps, 0);
    QCOMPARE(costs[1].sortSteps, 0);
    // The same rows are read whatever lies behind them.
    QCOMPARE(costs[1].virtualMachineSteps, costs[0].virtualMachineSteps);
}

void TestShopGrowth::lookupCostDoesNotGrow()
{
    // One phone ordered again and again after it paid once, from one address and from many.
    std::vector<shop::Store::QueryCost> costs;
    for (int repeats : { 100, 2000 }) {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        shop::Store store(folder.path().toStdString() + "/shop.db");
        shop::Order paid;
        store.pay(store.createOrder(newOrder("13812345678", start)).number, start + 1, lifetimeMs, &paid);
        for (int i = 0; i < repeats; ++i)
            store.createOrder(newOrder("13812345678", start + 10 + i, "127.0.0." + std::to_string(i % 200 + 1)));
        const auto found = store.latestPaid("449", "13812345678", "1");
        costs.push_back(shop::Store::lastQueryCost());
        QVERIFY(found);
        QCOMPARE(found->number, paid.number);
    }
    qDebug() << "lookup steps at 100 and 2,000 orders of one phone:" << costs[0].virtualMachineSteps
             << costs[1].virtualMachineSteps;
    QCOMPARE(costs[1].fullScanSteps, 0);
    QCOMPARE(costs[1].virtualMachineSteps, costs[0].virtualMachineSteps);
}

QTEST_GUILESS_MAIN(TestShopGrowth)
#include "tst_shopgrowth.moc"
