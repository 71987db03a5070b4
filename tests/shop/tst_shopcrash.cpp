#include "shopprocess.h"
#include "shoptestbed.h"

#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

// The shop program killed outright while customers pay at once, again and again: what it answered
// stays true, and orders and card keys never disagree.
class TestShopCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedDuringPayments();
};

namespace {

constexpr int rounds = 3;
constexpr int ordersPerRound = 90;
constexpr int payers = 6;
constexpr int keysInStock = 200; // fewer than the orders: the last ones are paid as sold out

// Rows that break one rule each; every count must be 0.
const std::pair<const char *, const char *> brokenRules[] = {
    { "a key sold to two orders",
        "SELECT count(*) FROM (SELECT card_key_id FROM orders WHERE card_key_id > 0 GROUP BY card_key_id "
        "HAVING count(*) > 1)" },
    { "a paid key order with neither a key nor sold out",
        "SELECT count(*) FROM orders WHERE paid_at IS NOT NULL AND sells_keys = 1 "
        "AND (card_key_id IS NULL OR (card_key_id <= 0 AND card_key_id != -1))" },
    { "an order whose key does not name it",
        "SELECT count(*) FROM orders o LEFT JOIN card_keys k ON k.id = o.card_key_id "
        "WHERE o.card_key_id > 0 AND (k.id IS NULL OR k.order_seq IS NOT o.seq)" },
    { "a sold key whose order is unpaid or names another key",
        "SELECT count(*) FROM card_keys k LEFT JOIN orders o ON o.seq = k.order_seq "
        "WHERE k.order_seq IS NOT NULL AND (o.seq IS NULL OR o.paid_at IS NULL OR o.card_key_id IS NOT k.id)" },
    { "an unpaid order holding a key",
        "SELECT count(*) FROM orders WHERE paid_at IS NULL AND card_key_id IS NOT NULL" },
    { "sold out while keys were left",
        "SELECT count(*) FROM orders o WHERE o.card_key_id = -1 AND EXISTS (SELECT 1 FROM card_keys k "
        "WHERE k.version_id = o.version_id AND k.order_seq IS NULL AND k.added_at <= o.paid_at)" },
};

// What is wrong with the database, "; "-separated; empty when nothing is.
QString brokenRulesIn(const QString &path, const std::set<std::string> &acknowledged)
{
    sqlite3 *db = nullptr;
    QStringList broken;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + path;
    }
    const auto single = [db](const std::string &sql, const std::string &parameter = {}) {
        sqlite3_stmt *statement = nullptr;
        std::string value = "?";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            if (!parameter.empty())
                sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_type(statement, 0) == SQLITE_NULL
                    ? "NULL"
                    : reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return value;
    };
    const std::string integrity = single("PRAGMA integrity_check");
    if (integrity != "ok")
        broken << QString("integrity check: %1").arg(integrity.c_str());
    for (const auto &[rule, sql] : brokenRules) {
        const std::string count = single(sql);
        if (count != "0")
            broken << QString("%1: %2").arg(rule, count.c_str());
    }
    // Every payment the shop confirmed before it died is still paid.
    int lost = 0;
    for (const auto &number : acknowledged)
        lost += single("SELECT paid_at IS NOT NULL FROM orders WHERE number = ?1", number) != "1";
    if (lost > 0)
        broken << QString("%1 confirmed payments lost").arg(lost);
    sqlite3_close(db);
    return broken.join("; ");
}

} // namespace

void TestShopCrash::killedDuringPayments()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString database = home.path() + "/shop.db";
    QFile keys(home.path() + "/keys.txt");
    QVERIFY(keys.open(QIODevice::WriteOnly));
    for (int i = 0; i < keysInStock; ++i)
        keys.write(QString("CRASH-KEY-%1\n").arg(i, 4, 10, QChar('0')).toUtf8());
    keys.close();
    {
        ShopProcess adding({ "add-keys", "1", keys.fileName(), "--db", database }, home.path());
        QCOMPARE(adding.exitCode(10000), 0);
    }

    std::set<std::string> acknowledged;
    std::mutex acknowledgedLock;
    std::vector<std::string> unpaid;
    int paidBeforeKills = 0;
    for (int round = 0; round < rounds; ++round) {
        ShopProcess shop({ "serve", "--port", "0", "--db", database, "--threads", "2" }, home.path());
        QVERIFY(shop.waitUntilListening());

        // New customers, each from an address of their own network, as many at once as the shop
        // lets one address order in a burst.
        for (int i = 0; i < ordersPerRound; ++i) {
            const std::string phone = "139" + QString::number(round * 1000 + i).rightJustified(8, '0').toStdString();
            const std::string from = "127.0." + std::to_string(round + 1) + "." + std::to_string(i % 3 + 1);
            const auto order = ShopTestbed::exchange(shop.port(), "GET",
                "/public/order.json?phone=" + phone + "&versionId=1&useCoupon=false&useCoupon2=false&payModel=1", {},
                from);
            QVERIFY2(order.json.contains("orderId"), order.body.c_str());
            unpaid.push_back(order.json["orderId"]);
        }

        std::atomic<int> confirmed { 0 };
        std::vector<std::thread> paying;
        for (int p = 0; p < payers; ++p)
            paying.emplace_back([&, p] {
                for (std::size_t i = std::size_t(p); i < unpaid.size(); i += payers) {
                    if (ShopTestbed::postAt(shop.port(), "/pay/" + unpaid[i]).status != 303)
                        continue;
                    ++confirmed;
                    std::lock_guard<std::mutex> guard(acknowledgedLock);
                    acknowledged.insert(unpaid[i]);
                }
            });
        // Killed a third of the way through, with payments under way: watched closely, since
        // the payments take about a millisecond each.
        QElapsedTimer waited;
        waited.start();
        while (confirmed < int(unpaid.size()) / 3 && waited.elapsed() < 10000)
            std::this_thread::yield();
        shop.kill();
        for (auto &payer : paying)
            payer.join();
        QVERIFY2(confirmed < int(unpaid.size()), "the kill came before the last payment");
        paidBeforeKills += confirmed;

        QCOMPARE(brokenRulesIn(database, acknowledged), QString());
        std::vector<std::string> stillUnpaid;
        for (const auto &number : unpaid)
            if (!acknowledged.count(number))
                stillUnpaid.push_back(number);
        unpaid.swap(stillUnpaid);
    }

    // Started once more, the shop sells on from where it was: every order left can be paid.
    ShopProcess shop({ "serve", "--port", "0", "--db", database, "--threads", "2" }, home.path());
    QVERIFY(shop.waitUntilListening());
    for (const auto &number : unpaid) {
        const int status = ShopTestbed::postAt(shop.port(), "/pay/" + number).status;
        QVERIFY2(status == 303, qPrintable(QString("order %1 answered %2").arg(number.c_str()).arg(status)));
        acknowledged.insert(number);
    }
    QVERIFY(shop.stopWith(SIGTERM, 2000));
    QCOMPARE(brokenRulesIn(database, acknowledged), QString());
    qDebug() << paidBeforeKills << "payments confirmed in" << rounds << "runs ended by SIGKILL";
}

QTEST_GUILESS_MAIN(TestShopCrash)
#include "tst_shopcrash.moc"
