#include "sqlitestore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>
#include <unordered_map>

namespace shop {

namespace {

    constexpr int schemaVersion = 3;
    // Past this size the log is copied back and truncated while writers wait (see checkpoint()).
    constexpr long long walLimitBytes = 4 * 1024 * 1024;

    const char *const schema = R"sql(
CREATE TABLE orders (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    number TEXT NOT NULL UNIQUE,
    product_id TEXT NOT NULL,
    version_id TEXT NOT NULL,
    version_json TEXT NOT NULL,
    sells_keys INTEGER NOT NULL,
    phone TEXT NOT NULL,
    pay_model TEXT NOT NULL,
    use_coupon INTEGER NOT NULL,
    use_coupon2 INTEGER NOT NULL,
    amount INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    paid_at INTEGER,
    card_key_id INTEGER
);
CREATE TABLE card_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    version_id TEXT NOT NULL,
    secret TEXT NOT NULL,
    order_seq INTEGER UNIQUE REFERENCES orders (seq),
    added_at INTEGER NOT NULL,
    UNIQUE (version_id, secret)
);
CREATE INDEX card_keys_unsold ON card_keys (version_id, id) WHERE order_seq IS NULL;
CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

    // Schema 2: the home page's own pay token, the address an order came from, and whether an unpaid
    // order has ended (expired or superseded) for good, so that a clock set back cannot revive it.
    // Each index serves one query, so that none of them reads more rows as the table grows.
    const char *const schema2 = R"sql(
ALTER TABLE orders ADD COLUMN home_token TEXT;
ALTER TABLE orders ADD COLUMN client_address TEXT NOT NULL DEFAULT '';
ALTER TABLE orders ADD COLUMN ended INTEGER NOT NULL DEFAULT 0;
UPDATE orders SET home_token = lower(hex(randomblob(16)));
UPDATE orders SET ended = 1 WHERE paid_at IS NULL AND EXISTS (SELECT 1 FROM orders n
    WHERE n.phone = orders.phone AND n.version_id = orders.version_id AND n.seq > orders.seq);
DROP INDEX IF EXISTS orders_by_customer;
CREATE UNIQUE INDEX orders_by_home_token ON orders (home_token);
CREATE INDEX orders_paid_by_customer ON orders (phone, version_id, seq) WHERE paid_at IS NOT NULL;
CREATE INDEX orders_open_by_customer ON orders (phone, version_id, client_address)
    WHERE paid_at IS NULL AND ended = 0;
CREATE INDEX orders_unpaid ON orders (ended, created_at) WHERE paid_at IS NULL;
)sql";

    // Schema 3: payment providers. The provider an order was made with ('' for the sandbox's own
    // payments), the QR content it gave, the provider's trade number once paid, whether the payment
    // came after the order had ended, and whether an ended order was closed at the provider. One
    // provider trade pays one order at most, whatever calls the store.
    const char *const schema3 = R"sql(
ALTER TABLE orders ADD COLUMN provider TEXT NOT NULL DEFAULT '';
ALTER TABLE orders ADD COLUMN qr_code TEXT;
ALTER TABLE orders ADD COLUMN provider_trade_no TEXT;
ALTER TABLE orders ADD COLUMN paid_late INTEGER NOT NULL DEFAULT 0;
ALTER TABLE orders ADD COLUMN closed_at_provider INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX orders_by_provider_trade ON orders (provider, provider_trade_no)
    WHERE provider_trade_no IS NOT NULL;
CREATE INDEX orders_to_close ON orders (seq)
    WHERE ended = 1 AND paid_at IS NULL AND provider <> '' AND closed_at_provider = 0;
CREATE INDEX orders_paid ON orders (paid_at) WHERE paid_at IS NOT NULL;
)sql";

    // Every read of an order goes through these columns, so that answers never differ by route.
    const std::string orderColumns
        = "SELECT o.id, o.number, o.product_id, o.version_id, o.version_json, o.sells_keys, o.phone, o.pay_model, "
          "o.use_coupon, o.use_coupon2, o.amount, o.created_at, o.paid_at, o.card_key_id, k.secret, o.ended, "
          "o.home_token, o.client_address, o.provider, o.qr_code, o.provider_trade_no, o.paid_late "
          "FROM orders o LEFT JOIN card_keys k ON k.id = o.card_key_id ";

    const std::string selectById = orderColumns + "WHERE o.id = ?1";
    const std::string selectByNumber = orderColumns + "WHERE o.number = ?1";
    const std::string selectByHomeToken = orderColumns + "WHERE o.home_token = ?1";
    const std::string selectLatestPaid = orderColumns
        + "WHERE o.phone = ?1 AND o.version_id = ?2 AND o.product_id = ?3 AND o.paid_at IS NOT NULL "
          "ORDER BY o.seq DESC LIMIT 1";
    // isEffective for unpaid orders: not ended and younger than their lifetime (orders_unpaid, in
    // its own order: no sort, and no row outside the lifetime is read).
    const std::string selectPayable = orderColumns
        + "WHERE o.paid_at IS NULL AND o.ended = 0 AND o.created_at > ?1 "
          "ORDER BY o.created_at DESC, o.seq DESC LIMIT ?2";
    const std::string insertOrder
        = "INSERT INTO orders (id, number, product_id, version_id, version_json, sells_keys, phone, pay_model, "
          "use_coupon, use_coupon2, amount, created_at, home_token, client_address, provider) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
    // A customer's own newer order replaces their open one (orders_open_by_customer). Orders made
    // before addresses were kept have none ('') and are replaced from any address: otherwise they
    // would stay payable beside the order the customer's client now watches.
    const std::string supersede = "UPDATE orders SET ended = 1 WHERE phone = ?1 AND version_id = ?2 "
                                  "AND client_address IN (?3, '') AND paid_at IS NULL AND ended = 0";
    const std::string endOrder = "UPDATE orders SET ended = 1 WHERE id = ?1 AND paid_at IS NULL AND ended = 0";
    const std::string endExpiredOrders
        = "UPDATE orders SET ended = 1 WHERE paid_at IS NULL AND ended = 0 AND created_at <= ?1";
    // In batches, so that writers never wait long behind it (orders_unpaid).
    const std::string deleteUnpaid = "DELETE FROM orders WHERE seq IN (SELECT seq FROM orders "
                                     "WHERE paid_at IS NULL AND ended IN (0, 1) AND created_at <= ?1 LIMIT ?2)";
    const std::string selectSeq = "SELECT seq FROM orders WHERE number = ?1";
    const std::string selectUnsoldKey
        = "SELECT id FROM card_keys WHERE version_id = ?1 AND order_seq IS NULL ORDER BY id LIMIT 1";
    const std::string sellKey = "UPDATE card_keys SET order_seq = ?1 WHERE id = ?2 AND order_seq IS NULL";
    const std::string markPaid
        = "UPDATE orders SET paid_at = ?1, card_key_id = ?2 WHERE number = ?3 AND paid_at IS NULL";
    // The oldest unsold key of the version, claimed in the statement that finds it.
    const std::string claimKey = "UPDATE card_keys SET order_seq = ?1 WHERE id = (SELECT id FROM card_keys "
                                 "WHERE version_id = ?2 AND order_seq IS NULL ORDER BY id LIMIT 1) RETURNING id";
    const std::string markPaidByProvider
        = "UPDATE orders SET paid_at = ?1, card_key_id = ?2, provider_trade_no = ?3, paid_late = ?4 "
          "WHERE number = ?5 AND paid_at IS NULL";
    const std::string storeQrCode = "UPDATE orders SET qr_code = ?1 WHERE number = ?2";
    const std::string selectToClose
        = "SELECT number, provider FROM orders "
          "WHERE ended = 1 AND paid_at IS NULL AND provider <> '' AND closed_at_provider = 0 "
          "ORDER BY seq LIMIT ?1";
    const std::string markClosed = "UPDATE orders SET closed_at_provider = 1 WHERE number = ?1";
    const std::string selectPaidSince = orderColumns + "WHERE o.paid_at >= ?1 ORDER BY o.paid_at, o.seq";
    const std::string insertKey = "INSERT OR IGNORE INTO card_keys (version_id, secret, added_at) VALUES (?1, ?2, ?3)";
    const std::string countOrders = "SELECT count(*), count(paid_at) FROM orders";
    const std::string countKeys = "SELECT count(*), count(order_seq) FROM card_keys";
    const std::string countUnsold = "SELECT count(*) FROM card_keys WHERE version_id = ?1 AND order_seq IS NULL";
    const std::string selectSetting = "SELECT value FROM settings WHERE name = ?1";
    const std::string upsertSetting = "INSERT OR REPLACE INTO settings (name, value) VALUES (?1, ?2)";
    const std::string selectUserVersion = "PRAGMA user_version";
    const std::string beginWrite = "BEGIN IMMEDIATE";
    const std::string commitWrite = "COMMIT";

    const char *const seededSetting = "keys_seeded";
    // The latest time the shop has counted, in milliseconds since the epoch.
    const char *const latestTimeSetting = "latest_time";
    const std::string keepLatest
        = "INSERT INTO settings (name, value) VALUES (?1, ?2) ON CONFLICT (name) "
          "DO UPDATE SET value = excluded.value WHERE CAST(value AS INTEGER) < CAST(excluded.value AS INTEGER)";
    const std::string selectNewestOrderTime = "SELECT created_at FROM orders ORDER BY seq DESC LIMIT 1";

    // Keeps SQLite's code, so that a caller can tell a clash of unique values from a real fault.
    class DatabaseError : public std::runtime_error
    {
    public:
        DatabaseError(int code, const std::string &message)
            : std::runtime_error("database: " + message)
            , code(code)
        {
        }
        int code;
    };

} // namespace

namespace {

    thread_local QueryCost lastCost;

} // namespace

QueryCost SqliteStore::lastQueryCost() { return lastCost; }

// One SQLite connection with its prepared statements, used by one thread at a time.
class SqliteStore::Connection
{
public:
    explicit Connection(const std::string &path)
    {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            db = nullptr;
            throw std::runtime_error("cannot open database " + path + ": " + message);
        }
        // SQLite opens lazily: a file that is no database, or one it may not read, first fails
        // here, and must still be reported with its name.
        try {
            // Another process (add-keys beside a running shop) may hold the write lock briefly.
            sqlite3_busy_timeout(db, 5000);
            exec("PRAGMA foreign_keys = ON");
            // WAL keeps readers off the writers' path; NORMAL syncs at checkpoints, which loses
            // nothing when the shop dies, only on a power cut.
            exec("PRAGMA journal_mode = WAL");
            exec("PRAGMA synchronous = NORMAL");
            // The store's own thread checkpoints (see checkpointer), and a log it has reset is cut
            // back to this size rather than kept at its largest.
            exec("PRAGMA wal_autocheckpoint = 0");
            exec(("PRAGMA journal_size_limit = " + std::to_string(walLimitBytes)).c_str());
        } catch (const std::exception &e) {
            sqlite3_close(db);
            db = nullptr;
            throw std::runtime_error("cannot open database " + path + ": " + e.what());
        }
    }

    ~Connection()
    {
        for (auto &entry : statements)
            sqlite3_finalize(entry.second);
        sqlite3_close(db);
    }

    void exec(const char *sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            throw DatabaseError(sqlite3_extended_errcode(db), message);
        }
    }

    // A prepared statement bound to its parameters; reset when the query goes out of scope.
    class Query
    {
    public:
        Query(sqlite3 *db, sqlite3_stmt *stmt)
            : db(db)
            , stmt(stmt)
        {
        }
        ~Query()
        {
            // What the statement cost, for SqliteStore::lastReadCost(); the counters start again at 0.
            lastCost.fullScanSteps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
            lastCost.sortSteps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1);
            lastCost.virtualMachineSteps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        Query(const Query &) = delete;

        Query &bind(int index, const std::string &text)
        {
            check(sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT));
            return *this;
        }
        Query &bind(int index, std::int64_t value)
        {
            check(sqlite3_bind_int64(stmt, index, value));
            return *this;
        }
        // True while there is a row to read.
        bool step()
        {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW)
                return true;
            if (rc == SQLITE_DONE)
                return false;
            check(rc);
            return false;
        }
        std::int64_t integer(int column) const { return sqlite3_column_int64(stmt, column); }
        std::string text(int column) const
        {
            const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
            return data ? std::string(data, std::size_t(sqlite3_column_bytes(stmt, column))) : std::string();
        }
        int changes() const { return sqlite3_changes(db); }

    private:
        void check(int rc)
        {
            if (rc != SQLITE_OK)
                throw DatabaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
        }
        sqlite3 *db;
        sqlite3_stmt *stmt;
    };

    // Statements are prepared once per connection; sql is one of the constants above, so its
    // address is a stable key.
    Query query(const std::string &sql)
    {
        auto it = statements.find(&sql);
        if (it == statements.end()) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr)
                != SQLITE_OK)
                throw DatabaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
            it = statements.emplace(&sql, stmt).first;
        }
        return Query(db, it->second);
    }

    // Reads the next row of a query over orderColumns.
    static std::optional<Order> readOrder(Query &q)
    {
        if (!q.step())
            return std::nullopt;
        Order order;
        order.id = q.text(0);
        order.number = q.text(1);
        order.productId = q.text(2);
        order.versionId = q.text(3);
        order.versionJson = q.text(4);
        order.sellsKeys = q.integer(5) != 0;
        order.phone = q.text(6);
        order.payModel = q.text(7);
        order.useCoupon = q.integer(8) != 0;
        order.useCoupon2 = q.integer(9) != 0;
        order.amount = q.integer(10);
        order.createdAt = q.integer(11);
        order.paidAt = q.integer(12);
        order.cardKeyId = q.integer(13);
        order.cardKey = q.text(14);
        order.ended = q.integer(15) != 0;
        order.homeToken = q.text(16);
        order.clientAddress = q.text(17);
        order.provider = q.text(18);
        order.qrCode = q.text(19);
        order.providerTradeNo = q.text(20);
        order.paidLate = q.integer(21) != 0;
        return order;
    }

    std::optional<Order> orderByNumber(const std::string &number)
    {
        auto q = query(selectByNumber);
        q.bind(1, number);
        return readOrder(q);
    }

    std::optional<Order> orderBy(const std::string &sql, const std::string &key)
    {
        auto q = query(sql);
        q.bind(1, key);
        return readOrder(q);
    }

    std::int64_t seqOf(const std::string &number)
    {
        auto q = query(selectSeq);
        q.bind(1, number);
        return q.step() ? q.integer(0) : 0;
    }

    sqlite3 *db = nullptr;

private:
    std::unordered_map<const std::string *, sqlite3_stmt *> statements;
};

// Borrows a connection from the pool for the length of one call.
class SqliteStore::Lease
{
public:
    explicit Lease(SqliteStore &store)
        : store(store)
    {
        {
            std::lock_guard<std::mutex> guard(store.poolLock);
            if (!store.idle.empty()) {
                connection = std::move(store.idle.back());
                store.idle.pop_back();
            }
        }
        if (!connection)
            connection = store.open();
    }
    ~Lease()
    {
        std::lock_guard<std::mutex> guard(store.poolLock);
        store.idle.push_back(std::move(connection));
    }
    Connection *operator->() { return connection.get(); }

private:
    SqliteStore &store;
    std::unique_ptr<Connection> connection;
};

std::unique_ptr<SqliteStore::Connection> SqliteStore::open() { return std::make_unique<Connection>(path); }

template <typename Work> auto SqliteStore::write(Work &&work, bool durable)
{
    std::lock_guard<std::mutex> guard(writeLock);
    Lease lease(*this);
    // A payment a provider is told we have is synced to disk before the commit returns: NORMAL
    // survives the process dying, not the machine losing power.
    struct Synchronous
    {
        Connection *connection = nullptr;
        ~Synchronous()
        {
            if (connection)
                sqlite3_exec(connection->db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        }
    } restore;
    if (durable) {
        lease->exec("PRAGMA synchronous = FULL");
        restore.connection = lease.operator->();
    }
    lease->query(beginWrite).step();
    try {
        auto result = work(*lease.operator->());
        lease->query(commitWrite).step();
        // The log never passes its limit by more than one write, whatever the checkpointer's pace.
        if (walBytes() > walLimitBytes)
            truncateLog(*lease.operator->());
        return result;
    } catch (...) {
        sqlite3_exec(lease->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// With the write turn held, so that no writer adds to the log meanwhile; readers on older
// snapshots are waited for (the busy timeout) and new ones read the newest. A checkpoint that
// still finds the log busy is tried again by the next write.
void SqliteStore::truncateLog(Connection &connection)
{
    sqlite3_exec(connection.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

SqliteStore::SqliteStore(const std::string &path)
    : path(path)
{
    try {
        migrate();
    } catch (const DatabaseError &e) {
        throw std::runtime_error("cannot open database " + path + ": " + e.what());
    }
    checkpointer = std::thread([this] { checkpointInTurn(); });
}

void SqliteStore::migrate()
{
    Lease lease(*this);
    std::int64_t found = 0;
    {
        // Both reads use the one prepared statement: the first must be done before the second.
        auto version = lease->query(selectUserVersion);
        version.step();
        found = version.integer(0);
    }
    if (found > schemaVersion)
        throw std::runtime_error(
            "database " + path + " was made by a newer shop (schema " + std::to_string(found) + ")");
    if (found == schemaVersion)
        return;
    if (found == 0) {
        // Card keys are secrets: the files are for their owner only.
        for (const char *suffix : { "", "-wal", "-shm" })
            ::chmod((path + suffix).c_str(), S_IRUSR | S_IWUSR);
    }
    lease->exec("BEGIN IMMEDIATE");
    try {
        std::int64_t current = 0;
        {
            auto again = lease->query(selectUserVersion);
            again.step();
            current = again.integer(0);
        }
        if (current == 0)
            lease->exec(schema);
        if (current < 2)
            lease->exec(schema2);
        if (current < 3)
            lease->exec(schema3);
        lease->exec(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
        lease->exec("COMMIT");
    } catch (...) {
        sqlite3_exec(lease->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

SqliteStore::~SqliteStore()
{
    {
        std::lock_guard<std::mutex> guard(checkpointLock);
        closing = true;
    }
    checkpointWake.notify_all();
    if (checkpointer.joinable())
        checkpointer.join();
}

long long SqliteStore::walBytes() const
{
    struct stat info
    {
    };
    return ::stat((path + "-wal").c_str(), &info) == 0 ? (long long)info.st_size : 0;
}

// A passive checkpoint takes no lock a request waits for, but under steady writes and reads it
// never finds the moment to start the log over, and the log grows without end. So once the log
// passes its limit, writers are held back (the write turn) while a truncating checkpoint copies it
// and cuts it to nothing; readers only need to be on the newest snapshot, which they reach at once.
void SqliteStore::checkpointInTurn()
{
    std::unique_ptr<Connection> connection;
    std::unique_lock<std::mutex> guard(checkpointLock);
    for (int tick = 1; !checkpointWake.wait_for(guard, std::chrono::milliseconds(100), [this] { return closing; });
         ++tick) {
        guard.unlock();
        try {
            if (!connection)
                connection = open();
            if (walBytes() > walLimitBytes) {
                std::lock_guard<std::mutex> writing(writeLock);
                truncateLog(*connection);
            } else if (tick % 10 == 0) {
                connection->exec("PRAGMA wal_checkpoint(PASSIVE)");
            }
        } catch (const std::exception &) {
            connection.reset();
        }
        guard.lock();
    }
}

int SqliteStore::addKeys(const std::string &versionId, const std::vector<std::string> &keys, std::int64_t now)
{
    for (const auto &key : keys)
        if (key.empty() || !isUtf8(key))
            throw std::invalid_argument("card keys must be non-empty UTF-8 text");
    return write([&](Connection &c) {
        int added = 0;
        for (const auto &key : keys) {
            auto q = c.query(insertKey);
            q.bind(1, versionId).bind(2, key).bind(3, now);
            q.step();
            added += q.changes();
        }
        // Any key, even one an operator added by hand, means the database is no longer empty.
        c.query(upsertSetting).bind(1, std::string(seededSetting)).bind(2, std::string("1")).step();
        return added;
    });
}

bool SqliteStore::seedKeysOnce(const std::map<std::string, std::vector<std::string>> &keysByVersion, std::int64_t now)
{
    return write([&](Connection &c) {
        {
            auto q = c.query(selectSetting);
            q.bind(1, std::string(seededSetting));
            if (q.step())
                return false;
        }
        for (const auto &[versionId, keys] : keysByVersion)
            for (const auto &key : keys)
                c.query(insertKey).bind(1, versionId).bind(2, key).bind(3, now).step();
        c.query(upsertSetting).bind(1, std::string(seededSetting)).bind(2, std::string("1")).step();
        return true;
    });
}

Order SqliteStore::createOrder(const NewOrder &order)
{
    // Ids and numbers are random; a clash is unlikely but cheap to survive. They are drawn
    // before the write turn, which is the one thing order creations queue for.
    for (int attempt = 0;; ++attempt) {
        Order made;
        made.id = randomText("0123456789abcdef", 32);
        made.number = orderNumberFor(order.createdAt);
        made.homeToken = randomText("0123456789abcdef", 32);
        try {
            write([&](Connection &c) {
                c.query(supersede).bind(1, order.phone).bind(2, order.versionId).bind(3, order.clientAddress).step();
                auto q = c.query(insertOrder);
                q.bind(1, made.id).bind(2, made.number).bind(3, order.productId).bind(4, order.versionId);
                q.bind(5, order.versionJson).bind(6, std::int64_t(order.sellsKeys)).bind(7, order.phone);
                q.bind(8, order.payModel).bind(9, std::int64_t(order.useCoupon));
                q.bind(10, std::int64_t(order.useCoupon2)).bind(11, order.amount).bind(12, order.createdAt);
                q.bind(13, made.homeToken).bind(14, order.clientAddress).bind(15, order.provider);
                q.step();
                return true;
            });
        } catch (const DatabaseError &e) {
            if (attempt < 3 && e.code == SQLITE_CONSTRAINT_UNIQUE)
                continue;
            throw;
        }
        made.productId = order.productId;
        made.versionId = order.versionId;
        made.versionJson = order.versionJson;
        made.sellsKeys = order.sellsKeys;
        made.phone = order.phone;
        made.payModel = order.payModel;
        made.useCoupon = order.useCoupon;
        made.useCoupon2 = order.useCoupon2;
        made.amount = order.amount;
        made.createdAt = order.createdAt;
        made.clientAddress = order.clientAddress;
        made.provider = order.provider;
        return made;
    }
}

std::int64_t SqliteStore::latestTime()
{
    Lease lease(*this);
    std::int64_t latest = 0;
    {
        auto q = lease->query(selectSetting);
        q.bind(1, std::string(latestTimeSetting));
        if (q.step())
            latest = std::max<std::int64_t>(latest, std::stoll(q.text(0)));
    }
    // An order made after the last record (the shop killed within a second) still counts.
    auto q = lease->query(selectNewestOrderTime);
    if (q.step())
        latest = std::max(latest, q.integer(0));
    return latest;
}

void SqliteStore::keepLatestTime(std::int64_t now)
{
    write([&](Connection &c) {
        c.query(keepLatest).bind(1, std::string(latestTimeSetting)).bind(2, std::to_string(now)).step();
        return true;
    });
}

std::optional<Order> SqliteStore::findById(const std::string &id)
{
    Lease lease(*this);
    auto q = lease->query(selectById);
    q.bind(1, id);
    return Connection::readOrder(q);
}

std::optional<Order> SqliteStore::findByNumber(const std::string &number)
{
    Lease lease(*this);
    return lease->orderByNumber(number);
}

std::optional<Order> SqliteStore::latestPaid(
    const std::string &productId, const std::string &phone, const std::string &versionId)
{
    Lease lease(*this);
    auto q = lease->query(selectLatestPaid);
    q.bind(1, phone).bind(2, versionId).bind(3, productId);
    return Connection::readOrder(q);
}

std::vector<Order> SqliteStore::payableOrders(std::int64_t now, std::int64_t lifetimeMs, int limit)
{
    Lease lease(*this);
    auto q = lease->query(selectPayable);
    q.bind(1, now - lifetimeMs).bind(2, std::int64_t(limit));
    std::vector<Order> orders;
    while (auto order = Connection::readOrder(q))
        orders.push_back(std::move(*order));
    return orders;
}

PayOutcome SqliteStore::pay(const std::string &number, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return payOrder(selectByNumber, number, now, lifetimeMs, result);
}

PayOutcome SqliteStore::payByHomeToken(
    const std::string &token, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return payOrder(selectByHomeToken, token, now, lifetimeMs, result);
}

PayOutcome SqliteStore::payOrder(
    const std::string &select, const std::string &key, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return write([&](Connection &c) {
        auto order = c.orderBy(select, key);
        if (!order)
            return PayOutcome::NoSuchOrder;
        if (order->paid()) {
            *result = *order;
            return PayOutcome::AlreadyPaid;
        }
        if (!isEffective(*order, now, lifetimeMs)) {
            // Seen expired: it stays so, whatever the clock says later.
            c.query(endOrder).bind(1, order->id).step();
            order->ended = true;
            *result = *order;
            return PayOutcome::NotEffective;
        }
        const std::string &number = order->number;
        std::int64_t keyId = linkOnlyKeyId;
        if (order->sellsKeys) {
            auto unsold = c.query(selectUnsoldKey);
            unsold.bind(1, order->versionId);
            keyId = unsold.step() ? unsold.integer(0) : soldOutKeyId;
        }
        if (keyId > 0) {
            auto sell = c.query(sellKey);
            sell.bind(1, c.seqOf(number)).bind(2, keyId);
            sell.step();
            if (sell.changes() != 1)
                throw std::runtime_error("card key " + std::to_string(keyId) + " was sold twice");
        }
        auto mark = c.query(markPaid);
        mark.bind(1, now).bind(2, keyId).bind(3, number);
        mark.step();
        *result = *c.orderByNumber(number);
        return PayOutcome::Paid;
    });
}

PayOutcome SqliteStore::payByProvider(
    const ProviderPayment &payment, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return write(
        [&](Connection &c) {
            auto order = c.orderByNumber(payment.orderNumber);
            if (!order || order->provider != payment.provider)
                return PayOutcome::NoSuchOrder;
            *result = *order;
            if (order->paid())
                return PayOutcome::AlreadyPaid;
            if (payment.amount != order->amount)
                return PayOutcome::WrongAmount;
            // Money taken means goods delivered: an order that ended before the payment came is still
            // completed, and marked as late.
            const bool late = order->ended || !isEffective(*order, now, lifetimeMs);
            std::int64_t keyId = linkOnlyKeyId;
            if (order->sellsKeys) {
                auto claim = c.query(claimKey);
                claim.bind(1, c.seqOf(order->number)).bind(2, order->versionId);
                keyId = claim.step() ? claim.integer(0) : soldOutKeyId;
            }
            auto mark = c.query(markPaidByProvider);
            mark.bind(1, now).bind(2, keyId).bind(3, payment.tradeNumber).bind(4, std::int64_t(late));
            mark.bind(5, order->number);
            mark.step();
            *result = *c.orderByNumber(order->number);
            return PayOutcome::Paid;
        },
        true);
}

void SqliteStore::setQrCode(const std::string &number, const std::string &qrCode)
{
    write([&](Connection &c) {
        c.query(storeQrCode).bind(1, qrCode).bind(2, number).step();
        return true;
    });
}

void SqliteStore::endUnpaid(const std::string &id)
{
    write([&](Connection &c) {
        c.query(endOrder).bind(1, id).step();
        return true;
    });
}

std::vector<std::pair<std::string, std::string>> SqliteStore::ordersToClose(int limit)
{
    Lease lease(*this);
    auto q = lease->query(selectToClose);
    q.bind(1, std::int64_t(limit));
    std::vector<std::pair<std::string, std::string>> found;
    while (q.step())
        found.emplace_back(q.text(0), q.text(1));
    return found;
}

void SqliteStore::markClosedAtProvider(const std::string &number)
{
    write([&](Connection &c) {
        c.query(markClosed).bind(1, number).step();
        return true;
    });
}

std::vector<Order> SqliteStore::paidSince(std::int64_t since)
{
    Lease lease(*this);
    auto q = lease->query(selectPaidSince);
    q.bind(1, since);
    std::vector<Order> orders;
    while (auto order = Connection::readOrder(q))
        orders.push_back(std::move(*order));
    return orders;
}

bool SqliteStore::endIfExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs)
{
    if (order.paid() || order.ended || !isExpired(order, now, lifetimeMs))
        return order.ended;
    write([&](Connection &c) {
        c.query(endOrder).bind(1, order.id).step();
        return true;
    });
    return true;
}

int SqliteStore::endExpired(std::int64_t now, std::int64_t lifetimeMs)
{
    return write([&](Connection &c) {
        auto q = c.query(endExpiredOrders);
        q.bind(1, now - lifetimeMs);
        q.step();
        return q.changes();
    });
}

int SqliteStore::deleteUnpaidBefore(std::int64_t cutoff, int limit)
{
    return write([&](Connection &c) {
        auto q = c.query(deleteUnpaid);
        q.bind(1, cutoff).bind(2, std::int64_t(limit));
        q.step();
        return q.changes();
    });
}

StoreCounts SqliteStore::counts()
{
    Lease lease(*this);
    StoreCounts counts;
    {
        auto q = lease->query(countOrders);
        q.step();
        counts.orders = q.integer(0);
        counts.paidOrders = q.integer(1);
    }
    auto q = lease->query(countKeys);
    q.step();
    counts.keys = q.integer(0);
    counts.soldKeys = q.integer(1);
    return counts;
}

std::int64_t SqliteStore::unsoldKeys(const std::string &versionId)
{
    Lease lease(*this);
    auto q = lease->query(countUnsold);
    q.bind(1, versionId);
    q.step();
    return q.integer(0);
}

} // namespace shop
