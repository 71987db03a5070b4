#include "notifyfanout.h"
#include "paysimprocess.h"
#include "pgserver.h"
#include "shopprocess.h"
#include "shoptestbed.h"

#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using nlohmann::json;

// Three shop processes on one PostgreSQL database, paid through the providers' simulator by way of
// a stand-in for the load balancer: a payment reaching several processes at once, a process killed
// in the middle of payments, the database going away and coming back. Each order gets one key, no
// key goes to two orders, and nothing is half-written: the database itself is read to check.
class TestShopSeveralProcesses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startedTogetherOnAnEmptyDatabase();
    void paymentsReachEveryProcessAtOnce();
    void processKilledInTheMiddleOfPayments();
    void databaseAwayInTheMiddleOfPolling();

private:
    json createOrder(int shop, const std::string &phone, const std::string &payModel);
    int payAtProvider(const std::string &provider, const std::string &number);
    std::string value(const std::string &sql);
    // What is wrong with the sales in the database, or "" if every paid order holds exactly
    // one key of its own and every sold key belongs to a paid order.
    std::string ledgerFaults(int paidOrders);

    std::unique_ptr<PgServer> postgres;
    int databases = 0;
    std::string databaseName;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<NotifyFanOut> balancer;
    std::unique_ptr<PaysimProcess> paysim;
    std::vector<std::unique_ptr<ShopProcess>> shops;
    std::vector<int> ports;
};

namespace {

constexpr int shopCount = 3;

} // namespace

void TestShopSeveralProcesses::initTestCase()
{
    postgres = std::make_unique<PgServer>();
    QVERIFY2(postgres->isValid(), qPrintable(postgres->error()));
}

void TestShopSeveralProcesses::init()
{
    databaseName = "shop" + std::to_string(++databases);
    const std::string uri = postgres->createDatabase(databaseName);
    QVERIFY2(postgres->error().isEmpty(), qPrintable(postgres->error()));
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    balancer = std::make_unique<NotifyFanOut>();
    paysim = std::make_unique<PaysimProcess>(folder->filePath("paysim"),
        QStringList { "--notify-base", QString::fromStdString(balancer->base()), "--notify-retry-ms", "200",
            "--notify-tries", "12" });
    QVERIFY(paysim->waitUntilListening());

    // All three at once on the empty database: it is made once, and the demo keys are added once.
    for (int i = 0; i < shopCount; ++i) {
        const QString home = folder->filePath(QStringLiteral("shop%1").arg(i));
        QDir().mkpath(home);
        shops.push_back(std::make_unique<ShopProcess>(
            QStringList { "serve", "--port", "0", "--db", QString::fromStdString(uri), "--payments",
                folder->filePath("paysim/payments.json"), "--rate-limits", "off" },
            home));
    }
    for (auto &shop : shops) {
        QVERIFY2(shop->waitUntilListening(), shop->errorOutput().constData());
        ports.push_back(shop->port());
    }
    balancer->setShops(ports);

    const QString keys = folder->filePath("keys.txt");
    {
        std::ofstream out(keys.toStdString());
        for (int i = 1; i <= 40; ++i)
            out << "KEY-" << i << "\n";
    }
    ShopProcess adding({ "add-keys", "1", keys, "--db", QString::fromStdString(uri) }, folder->path());
    QCOMPARE(adding.exitCode(60000), 0);
}

void TestShopSeveralProcesses::cleanup()
{
    shops.clear();
    ports.clear();
    paysim.reset();
    balancer.reset();
    folder.reset();
    if (postgres && !postgres->isValid())
        postgres->start(); // a test stopped it and failed before starting it again
}

json TestShopSeveralProcesses::createOrder(int shop, const std::string &phone, const std::string &payModel)
{
    return ShopTestbed::getAt(ports[std::size_t(shop)],
        "/public/order.json?phone=" + phone + "&versionId=1&useCoupon=false&useCoupon2=false&payModel=" + payModel)
        .json;
}

int TestShopSeveralProcesses::payAtProvider(const std::string &provider, const std::string &number)
{
    httplib::Client client("127.0.0.1", paysim->port());
    const auto answer = client.Post("/control/pay/" + provider + "/" + number, "", "text/plain");
    return answer ? answer->status : 0;
}

std::string TestShopSeveralProcesses::value(const std::string &sql)
{
    const auto rows = postgres->query(databaseName, sql);
    return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
}

std::string TestShopSeveralProcesses::ledgerFaults(int paidOrders)
{
    const std::string paid = value("SELECT count(*) FROM orders WHERE paid_at IS NOT NULL");
    if (paid != std::to_string(paidOrders))
        return paid + " paid orders, not " + std::to_string(paidOrders);
    const std::string keyed = value("SELECT count(DISTINCT card_key_id) FROM orders WHERE card_key_id > 0");
    if (keyed != paid)
        return paid + " paid orders hold " + keyed + " different keys";
    const std::string sold = value("SELECT count(*) FROM card_keys WHERE order_seq IS NOT NULL");
    if (sold != paid)
        return sold + " keys sold for " + paid + " paid orders";
    const std::string mismatched
        = value("SELECT count(*) FROM orders o WHERE o.paid_at IS NOT NULL AND NOT EXISTS "
                "(SELECT 1 FROM card_keys k WHERE k.id = o.card_key_id AND k.order_seq = o.seq)");
    if (mismatched != "0")
        return mismatched + " paid orders whose key names another order";
    const std::string unpaidWithKey = value("SELECT count(*) FROM card_keys k JOIN orders o ON o.seq = k.order_seq "
                                            "WHERE o.paid_at IS NULL OR o.card_key_id IS NULL");
    if (unpaidWithKey != "0")
        return unpaidWithKey + " keys sold to unpaid orders";
    const std::string trades
        = value("SELECT count(DISTINCT provider_trade_no) FROM orders WHERE provider_trade_no IS NOT NULL");
    if (trades != paid)
        return trades + " provider trades for " + paid + " paid orders";
    return std::string();
}

void TestShopSeveralProcesses::startedTogetherOnAnEmptyDatabase()
{
    QCOMPARE(value("SELECT version FROM schema_version"), std::string("3"));
    QCOMPARE(value("SELECT count(*) FROM schema_version"), std::string("1"));
    // 20 demo keys for each of the two versions that sell keys, once, and the 40 added.
    QCOMPARE(value("SELECT count(*) FROM card_keys WHERE version_id = '1'"), std::string("60"));
    QCOMPARE(value("SELECT count(*) FROM card_keys WHERE version_id = '2'"), std::string("20"));
    // An order made through one process is polled through another.
    const json order = createOrder(0, "13800000001", "1");
    QVERIFY2(order.contains("id"), order.dump().c_str());
    const json polled = ShopTestbed::getAt(ports[2], "/public/askOrder.json?id=" + order["id"].get<std::string>()).json;
    QCOMPARE(polled["orderId"], order["orderId"]);
    QCOMPARE(polled["status"], json(0));
}

// The same notifications reach all three processes at once, for many orders at a time, round after
// round: each order is paid once, with a key of its own, and every delivery is answered as a single
// payment would be.
void TestShopSeveralProcesses::paymentsReachEveryProcessAtOnce()
{
    constexpr int rounds = 3;
    constexpr int perRound = 12;
    int paid = 0;
    for (int round = 0; round < rounds; ++round) {
        balancer->hold(true);
        const std::size_t heldBefore = balancer->held().size();
        std::vector<json> orders;
        for (int i = 0; i < perRound; ++i) {
            const json order
                = createOrder(i % shopCount, "1390000" + std::to_string(1000 + round * 100 + i), i % 2 ? "2" : "1");
            QVERIFY2(order.contains("orderId"), order.dump().c_str());
            orders.push_back(order);
        }
        // Paid in a burst, so that the first notification of each is held before the provider's
        // retries come; a retry held in its place only leaves that order to the balancer below.
        for (int i = 0; i < perRound; ++i)
            QCOMPARE(payAtProvider(i % 2 ? "wechatpay" : "alipay", orders[std::size_t(i)]["orderId"]), 200);
        QTRY_VERIFY_WITH_TIMEOUT(balancer->held().size() >= heldBefore + perRound, 30000);
        const auto held = balancer->held();

        // Every notification of the round, to every process, all at once.
        std::vector<std::thread> sending;
        std::vector<int> statuses(held.size() * shopCount);
        std::atomic<bool> go { false };
        for (std::size_t n = heldBefore; n < held.size(); ++n)
            for (int s = 0; s < shopCount; ++s)
                sending.emplace_back([&, n, s] {
                    while (!go)
                        std::this_thread::yield();
                    statuses[n * shopCount + std::size_t(s)] = NotifyFanOut::deliver(held[n], ports[std::size_t(s)]);
                });
        go = true;
        for (auto &t : sending)
            t.join();
        for (std::size_t n = heldBefore * shopCount; n < statuses.size(); ++n)
            QVERIFY2(statuses[n] >= 200 && statuses[n] < 300, std::to_string(statuses[n]).c_str());
        balancer->hold(false);

        paid += perRound;
        for (std::size_t i = 0; i < orders.size(); ++i) {
            const std::string target = "/public/askOrder.json?id=" + orders[i]["id"].get<std::string>();
            QTRY_COMPARE_WITH_TIMEOUT(
                ShopTestbed::getAt(ports[(i + 1) % shopCount], target).json["status"], json(1), 30000);
            QVERIFY(!ShopTestbed::getAt(ports[i % shopCount], target).json["cardamom"].get<std::string>().empty());
        }
        const std::string faults = ledgerFaults(paid);
        QVERIFY2(faults.empty(), faults.c_str());
    }
    // The providers' own retries, passed to all three, were answered too, never with a 5xx.
    for (int status : balancer->answers())
        QVERIFY2(status >= 200 && status < 300, std::to_string(status).c_str());
}

// The process taking the notifications is killed while they come; the provider's retries reach the
// two that are left, which complete every payment, once.
void TestShopSeveralProcesses::processKilledInTheMiddleOfPayments()
{
    constexpr int count = 10;
    std::vector<json> orders;
    for (int i = 0; i < count; ++i) {
        const json order = createOrder(i % shopCount, "1370000" + std::to_string(1000 + i), i % 2 ? "2" : "1");
        QVERIFY2(order.contains("orderId"), order.dump().c_str());
        orders.push_back(order);
    }
    balancer->setShops({ ports[0] });
    for (int i = 0; i < count; ++i) {
        QCOMPARE(payAtProvider(i % 2 ? "wechatpay" : "alipay", orders[std::size_t(i)]["orderId"]), 200);
        if (i == 3)
            shops[0]->kill();
    }
    balancer->setShops({ ports[1], ports[2] });

    for (std::size_t i = 0; i < orders.size(); ++i) {
        const std::string target = "/public/askOrder.json?id=" + orders[i]["id"].get<std::string>();
        QTRY_COMPARE_WITH_TIMEOUT(ShopTestbed::getAt(ports[1 + i % 2], target).json["status"], json(1), 60000);
    }
    const std::string faults = ledgerFaults(count);
    QVERIFY2(faults.empty(), faults.c_str());
    // Both live processes answer for every order alike.
    for (const json &order : orders) {
        const std::string target = "/public/askOrder.json?id=" + order["id"].get<std::string>();
        QCOMPARE(ShopTestbed::getAt(ports[1], target).json["cardamom"],
            ShopTestbed::getAt(ports[2], target).json["cardamom"]);
    }
    // The day book lists each payment once.
    QProcess sales;
    sales.start(QUILLMERE_SHOP_EXECUTABLE, { "sales", "--db", QString::fromStdString(postgres->uri(databaseName)) });
    QVERIFY(sales.waitForFinished(30000));
    QCOMPARE(sales.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(sales.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), count + 1);
    for (const json &order : orders)
        QCOMPARE(lines.filter("," + QString::fromStdString(order["orderId"].get<std::string>()) + ",").size(), 1);
}

// While the database is away, polls fail at once with an error status, never a 200; a payment made
// meanwhile is refused, retried by the provider, and stored once the database is back, which the
// processes find by themselves.
void TestShopSeveralProcesses::databaseAwayInTheMiddleOfPolling()
{
    const json watched = createOrder(0, "13600000001", "1");
    const json paidMeanwhile = createOrder(1, "13600000002", "2");
    QVERIFY2(watched.contains("id") && paidMeanwhile.contains("id"), (watched.dump() + paidMeanwhile.dump()).c_str());

    struct Poll
    {
        std::chrono::steady_clock::time_point start, end;
        int status;
    };
    std::mutex pollLock;
    std::vector<Poll> polls;
    std::atomic<bool> polling { true };
    std::thread poller([&] {
        for (std::size_t n = 0; polling; ++n) {
            Poll poll;
            poll.start = std::chrono::steady_clock::now();
            poll.status = ShopTestbed::getAt(
                ports[n % shopCount], "/public/askOrder.json?id=" + watched["id"].get<std::string>())
                              .status;
            poll.end = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> guard(pollLock);
            polls.push_back(poll);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    QTest::qWait(500);
    const bool stopped = postgres->stop();
    const auto away = std::chrono::steady_clock::now();
    if (stopped)
        QCOMPARE(payAtProvider("wechatpay", paidMeanwhile["orderId"]), 200);
    QTest::qWait(3000);
    const auto back = std::chrono::steady_clock::now();
    const bool started = postgres->start();
    QTest::qWait(3000);
    polling = false;
    poller.join();
    QVERIFY2(stopped && started, qPrintable(postgres->error()));

    int whileAway = 0;
    for (const Poll &poll : polls) {
        if (poll.start > away && poll.end < back) {
            ++whileAway;
            QCOMPARE(poll.status, 503);
            QVERIFY(poll.end - poll.start < std::chrono::milliseconds(2000));
        }
    }
    QVERIFY2(whileAway >= shopCount, std::to_string(whileAway).c_str());
    // Every process serves again without a restart.
    for (int port : ports) {
        const auto answer
            = ShopTestbed::getAt(port, "/public/askOrder.json?id=" + paidMeanwhile["id"].get<std::string>());
        QCOMPARE(answer.status, 200);
    }
    const std::string target = "/public/askOrder.json?id=" + paidMeanwhile["id"].get<std::string>();
    QTRY_COMPARE_WITH_TIMEOUT(ShopTestbed::getAt(ports[2], target).json["status"], json(1), 60000);
    QCOMPARE(
        ShopTestbed::getAt(ports[0], "/public/askOrder.json?id=" + watched["id"].get<std::string>()).json["status"],
        json(0));
    const std::string faults = ledgerFaults(1);
    QVERIFY2(faults.empty(), faults.c_str());
    QCOMPARE(value("SELECT count(*) FROM orders"), std::string("2"));
}

QTEST_GUILESS_MAIN(TestShopSeveralProcesses)
#include "tst_shopseveralprocesses.moc"
