// What the shop's history costs: the home page's query and the phone lookup at 1,000 and at
// 1,000,000 orders (time per query and SQLite's virtual machine steps), and the write-ahead log's
// size under steady writes beside steady reads. Release build for figures worth comparing:
//
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_BENCH=ON
//   cmake --build build --target shopscale && build/bench/shop/shopscale [--orders N,N] [--write-seconds S]

#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Ten minutes, passed with now to payableOrders. The 30 orders that fill leaves open are 271 to
// 300 s old at now, well inside it.
constexpr std::int64_t lifetimeMs = 600'000;
// A fixed instant rather than the system clock, so the history and the queries against it are the
// same on every run.
constexpr std::int64_t now = 1'700'000'000'000;

// Eleven digits: 139 and i modulo 100,000,000, so numbers repeat after that many. 900,000,005
// gives 13900000005, the same phone as 5.
std::string phoneOf(long long i)
{
    char text[16];
    std::snprintf(text, sizeof text, "139%08lld", i % 100'000'000);
    return text;
}

// The amount is in hundredths, 3990 for the version's price of 39.90. Product, version and pay
// model match the rows fill inserts directly.
shop::NewOrder newOrder(const std::string &phone, std::int64_t createdAt, const std::string &from)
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

// sqlite3_step reports success as SQLITE_ROW or SQLITE_DONE, so both pass beside SQLITE_OK.
// Anything else ends the whole program.
void check(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Fills a store's file with a history in one transaction (a million orders through the shop's own
// calls would take an hour of commits): over the last 30 days, a fifth paid, the rest ended; the
// phone 13812345678 ordered again and again after it paid once, a tenth of all orders; then 30
// open orders in the last minutes, made through the store.
void fill(const std::string &path, long long count)
{
    {
        // Opened only so that the store sets up its tables in the new file; the block closes it
        // again before the plain SQLite connection starts its transaction.
        shop::Store schema(path);
    }
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt *insert = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO orders (id, number, product_id, version_id, version_json, sells_keys, phone, pay_model, "
              "use_coupon, use_coupon2, amount, created_at, paid_at, card_key_id, home_token, client_address, ended) "
              "VALUES (?1, ?2, '449', '1', '{\"id\":\"1\",\"name\":\"标准版\"}', 1, ?3, '1', 0, 0, 3990, ?4, ?5, ?6, "
              "?7, '127.0.0.1', ?8)",
              -1, &insert, nullptr),
        db);
    const std::int64_t from = now - 30LL * 24 * 3600'000;
    for (long long i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%032llx", i);
        char number[24];
        std::snprintf(number, sizeof number, "20231101%014lld", i);
        char token[40];
        std::snprintf(token, sizeof token, "t%031llx", i);
        const bool repeater = i % 10 == 0;
        // Other phones pay at i = 1, 6, 11, 16 and so on; the repeater pays only at i = 0, its
        // oldest order. With 1,000 orders that makes 201 paid, and 99 newer unpaid ones after the
        // repeater's paid one.
        const bool paid = !repeater ? i % 5 == 1 : i == 0;
        // Orders are evenly spaced over 29 of the 30 days: 2,505,600 ms apart for 1,000 orders,
        // 2,505 ms for 1,000,000. The newest is thus over a day old, far beyond lifetimeMs.
        const std::int64_t created = from + i * (29LL * 24 * 3600'000 / std::max(1LL, count));
        sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, number, -1, SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes SQLite copy the text at once; phoneOf's temporary string is gone
        // when this statement ends.
        sqlite3_bind_text(insert, 3, repeater ? "13812345678" : phoneOf(i).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, created);
        if (paid) {
            sqlite3_bind_int64(insert, 5, created + 1000);
            sqlite3_bind_int64(insert, 6, -1);
        } else {
            // sqlite3_reset keeps the bindings, so without these nulls an unpaid row would inherit
            // the payment values of the last paid one.
            sqlite3_bind_null(insert, 5);
            sqlite3_bind_null(insert, 6);
        }
        sqlite3_bind_text(insert, 7, token, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 8, paid ? 0 : 1);
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    shop::Store store(path);
    for (int i = 0; i < 30; ++i)
        store.createOrder(newOrder(phoneOf(900'000'000 + i), now - 300'000 + i * 1000, "127.0.0.2"));
}

// Times each of the 2,000 calls separately and sorts the times: the median is element 1000, p99
// element 1980. The step counts are those of the last call.
template <typename Query> void measure(const char *name, long long count, Query &&query)
{
    constexpr int runs = 2000;
    std::vector<double> micros;
    micros.reserve(runs);
    shop::Store::QueryCost cost;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        query();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // Read after the clock has stopped, so it adds nothing to the time, and before another
        // query can replace the figures.
        cost = shop::Store::lastQueryCost();
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-10s %9lld orders: median %7.1f us, p99 %7.1f us; %d VM steps, %d full-scan steps, %d sorts\n", name,
        count, micros[runs / 2], micros[runs * 99 / 100], cost.virtualMachineSteps, cost.fullScanSteps, cost.sortSteps);
}

// Four writers and two readers share one store without pausing until the time is up. Each writer
// checks the log's size after every order, so the peak is sampled, not tracked continuously.
void logUnderSteadyWrites(const std::string &folder, int seconds)
{
    shop::Store store(folder + "/writes.db");
    std::atomic<bool> running { true };
    std::atomic<long long> written { 0 };
    std::atomic<long long> largest { 0 };
    std::vector<std::thread> threads;
    // Writers from 40 addresses, readers as the pollers and the home page would be.
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (long long i = 0; running; ++i) {
                // Each writer's phones start 10,000,000 apart, so they stay distinct until one has
                // made that many orders. All four go through the same 40 addresses.
                store.createOrder(newOrder(phoneOf(w * 10'000'000 + i), now + i, "10.0.0." + std::to_string(i % 40)));
                ++written;
                long long seen = largest;
                const long long size = store.walBytes();
                // Raises the shared maximum without a lock. A failed exchange reloads seen: with
                // size 8 and seen 5, if another writer has just stored 9, seen becomes 9 and the
                // loop ends.
                while (size > seen && !largest.compare_exchange_weak(seen, size)) { }
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (running) {
                store.payableOrders(now, lifetimeMs, 20);
                store.findById("0123456789abcdef0123456789abcdef");
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The threads use this function's locals by reference, so they must be stopped and joined
    // before the totals are read and the store goes away.
    running = false;
    for (auto &thread : threads)
        thread.join();
    std::printf("log under steady writes: %lld orders in %d s (%.0f a second) beside 2 endless readers; "
                "largest log %.2f MB, at the end %.2f MB\n",
        written.load(), seconds, double(written) / seconds, largest / 1e6, store.walBytes() / 1e6);
}

} // namespace

// Options are read as name and value pairs. Each size gets a database of its own, filled and then
// reopened for the two queries; the write test follows in another file.
int main(int argc, char **argv)
{
    std::vector<long long> sizes { 1000, 1'000'000 };
    int writeSeconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--orders") {
            sizes.clear();
            for (char *at = argv[i + 1]; *at;) {
                // strtoll moves at past the digits: "1000,50" yields 1000, stops at the comma,
                // which is skipped, then yields 50.
                sizes.push_back(std::strtoll(at, &at, 10));
                if (*at == ',')
                    ++at;
            }
        } else if (option == "--write-seconds") {
            writeSeconds = std::atoi(argv[i + 1]);
        }
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char folderTemplate[] = "/tmp/shopscale-XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);
    for (long long count : sizes) {
        const std::string path = folder + "/orders-" + std::to_string(count) + ".db";
        fill(path, count);
        shop::Store store(path);
        measure("home page", count, [&] { store.payableOrders(now, lifetimeMs, 20); });
        // Looks up the repeater, whose single paid order lies behind all its later unpaid ones.
        measure("lookup", count, [&] { store.latestPaid("449", "13812345678", "1"); });
    }
    // --write-seconds 0 leaves the write test out.
    if (writeSeconds > 0)
        logUnderSteadyWrites(folder, writeSeconds);
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
