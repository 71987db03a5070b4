/*
 * Sells to more orders than there are keys from many threads at once, then stops and restarts a
 * shop with sold and open orders, and checks that no key goes out twice and nothing is lost.
 * inParallel() makes the requests overlap; the threads only fill their own elements of a vector,
 * and the checks run after they are joined. For the restart, a snapshot of answers taken before is
 * compared with one taken after, with rebased() putting the new base address into the old answers.
 */
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

using nlohmann::json;

// Card keys under load and across restarts: the database is the truth.
class TestShopConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void parallelPaymentsShareOutKeys();
    void restartKeepsOrdersAndKeys();

private:
    std::unique_ptr<ShopTestbed> shop;
};

namespace {

std::string phoneNumber(int i) { return "139" + QString::number(i).rightJustified(8, '0').toStdString(); }

// Runs work(i) for i in [0, count) on threads that start together, so that requests overlap.
void inParallel(int count, int threads, const std::function<void(int)> &work)
{
    std::atomic<bool> go { false };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it; the rest can be captured by reference
        // since the threads are joined before this function returns. An exception leaving work
        // would end the process.
        pool.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            // Strides through the indices: with 200 and 8, thread 3 does 3, 11, 19 and so on up to
            // 195. No index is done twice, so work may write to element i without a lock.
            for (int i = t; i < count; i += threads)
                work(i);
        });
    }
    go = true;
    for (auto &thread : pool)
        thread.join();
}

// An answer as it would read under another base address.
json rebased(const json &answer, const std::string &from, const std::string &to)
{
    std::string text = answer.dump();
    // Continues behind the inserted text, so a new address that contains the old one, such as
    // :8080 for :80, is not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return json::parse(text);
}

} // namespace

void TestShopConcurrency::init()
{
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    shop->start();
}

void TestShopConcurrency::cleanup() { shop.reset(); }

void TestShopConcurrency::parallelPaymentsShareOutKeys()
{
    constexpr int orders = 200;
    const auto stocked = shop->stockKeys("1", 50);

    std::vector<json> created(orders);
    inParallel(orders, 8, [&](int i) { created[i] = shop->createOrder(phoneNumber(i), "1").json; });
    for (int i = 0; i < orders; ++i)
        QVERIFY2(created[i].contains("orderId"), created[i].dump().c_str());

    std::vector<int> statuses(orders);
    inParallel(orders, 16, [&](int i) { statuses[i] = shop->pay(created[i]["orderId"]).status; });
    for (int i = 0; i < orders; ++i)
        QVERIFY2(statuses[i] == 303, qPrintable(QString("payment %1 answered %2").arg(i).arg(statuses[i])));

    std::set<std::string> keys;
    std::set<std::string> keyIds;
    int soldOut = 0;
    for (int i = 0; i < orders; ++i) {
        auto answer = shop->askOrder(created[i]["id"]).json;
        QVERIFY2(answer["status"] == 1, answer.dump().c_str());
        // A payment made after the keys ran out still counts as paid, with status 1, but has -1
        // for the key's id and an empty key.
        if (answer["cardamomId"] == "-1") {
            QCOMPARE(answer["cardamom"], json(""));
            ++soldOut;
            continue;
        }
        QVERIFY2(keys.insert(answer["cardamom"].get<std::string>()).second, "a key was sold twice");
        keyIds.insert(answer["cardamomId"].get<std::string>());
    }
    QCOMPARE(keys, std::set<std::string>(stocked.begin(), stocked.end()));
    QCOMPARE(keyIds.size(), std::size_t(50));
    QCOMPARE(soldOut, 150);
    const auto counts = shop->store().counts();
    QCOMPARE(counts.paidOrders, std::int64_t(orders));
    QCOMPARE(counts.soldKeys, std::int64_t(50));
}

void TestShopConcurrency::restartKeepsOrdersAndKeys()
{
    // Two keys for the three paid orders of version 1, so the third one is paid without a key.
    shop->stockKeys("1", 2);
    std::vector<json> orders;
    // Paid with a key, twice; paid when sold out; a link sold; one still open.
    for (const auto &[phone, version, pay] : std::vector<std::tuple<std::string, std::string, bool>> {
             { phoneNumber(1), "1", true },
             { phoneNumber(2), "1", true },
             { phoneNumber(3), "1", true },
             { phoneNumber(4), "3", true },
             { phoneNumber(5), "2", false },
         }) {
        // The open order must stay last in the list: the end of the test pays orders.back().
        orders.push_back(shop->createOrder(phone, version).json);
        if (pay)
            QCOMPARE(shop->pay(orders.back()["orderId"]).status, 303);
    }

    // Asks for each order in three ways, giving 15 answers for the five orders, in the same
    // sequence on both calls so that they can be compared by index.
    auto snapshot = [&] {
        std::vector<json> answers;
        for (auto &order : orders) {
            answers.push_back(shop->askOrder(order["id"]).json);
            answers.push_back(shop->queryByOrderNumber(order["orderId"]).json);
            answers.push_back(shop->lookup(order["tel"], order["versionItem"]["id"]).json);
        }
        return answers;
    };
    const auto before = snapshot();
    const auto countsBefore = shop->store().counts();
    const std::string oldBase = shop->base();

    shop->stop();
    shop->start();

    const auto after = snapshot();
    QCOMPARE(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        QCOMPARE(after[i], rebased(before[i], oldBase, shop->base()));
    const auto counts = shop->store().counts();
    QCOMPARE(counts.orders, countsBefore.orders);
    QCOMPARE(counts.paidOrders, countsBefore.paidOrders);
    QCOMPARE(counts.keys, countsBefore.keys);
    QCOMPARE(counts.soldKeys, countsBefore.soldKeys);

    // Sold keys stay sold: a new sale takes the one new key.
    const auto fresh = shop->stockKeys("1", 1);
    auto order = shop->createOrder(phoneNumber(6), "1").json;
    shop->pay(order["orderId"]);
    QCOMPARE(shop->askOrder(order["id"]).json["cardamom"], json(fresh.front()));
    // The open order is still open, and can be paid.
    QCOMPARE(shop->pay(orders.back()["orderId"]).status, 303);
}

QTEST_GUILESS_MAIN(TestShopConcurrency)
#include "tst_shopconcurrency.moc"
