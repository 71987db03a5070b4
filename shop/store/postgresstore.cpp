#include "postgresstore.h"

#include "store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace shop {

namespace {

    constexpr int schemaVersion = 3;

    // Advisory lock keys (single bigint space): one for creating and migrating the schema, one for
    // the demo keys, so that processes starting together do each once. Order creation takes locks
    // in the two-key space (customerLockSpace, a hash of phone and version), which never meets these.
    constexpr const char *schemaLock = "7410220901";
    constexpr const char *seedLock = "7410220902";
    constexpr const char *customerLockSpace = "741022";

    // The same three steps as SQLite's, in PostgreSQL's words; the version is kept in a table of
    // its own, since PostgreSQL has no user_version.
    const char *const schema = R"sql(
CREATE TABLE orders (
    seq BIGSERIAL PRIMARY KEY,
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
    amount BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    paid_at BIGINT,
    card_key_id BIGINT
);
CREATE TABLE card_keys (
    id BIGSERIAL PRIMARY KEY,
    version_id TEXT NOT NULL,
    secret TEXT NOT NULL,
    order_seq BIGINT UNIQUE REFERENCES orders (seq),
    added_at BIGINT NOT NULL,
    UNIQUE (version_id, secret)
);
CREATE INDEX card_keys_unsold ON card_keys (version_id, id) WHERE order_seq IS NULL;
CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

    const char *const schema2 = R"sql(
ALTER TABLE orders ADD COLUMN home_token TEXT;
ALTER TABLE orders ADD COLUMN client_address TEXT NOT NULL DEFAULT '';
ALTER TABLE orders ADD COLUMN ended INTEGER NOT NULL DEFAULT 0;
UPDATE orders SET home_token = md5(random()::text || clock_timestamp()::text || seq::text);
UPDATE orders SET ended = 1 WHERE paid_at IS NULL AND EXISTS (SELECT 1 FROM orders n
    WHERE n.phone = orders.phone AND n.version_id = orders.version_id AND n.seq > orders.seq);
DROP INDEX IF EXISTS orders_by_customer;
CREATE UNIQUE INDEX orders_by_home_token ON orders (home_token);
CREATE INDEX orders_paid_by_customer ON orders (phone, version_id, seq) WHERE paid_at IS NOT NULL;
CREATE INDEX orders_open_by_customer ON orders (phone, version_id, client_address)
    WHERE paid_at IS NULL AND ended = 0;
CREATE INDEX orders_unpaid ON orders (ended, created_at) WHERE paid_at IS NULL;
)sql";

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

    const std::string orderColumns
        = "SELECT o.id, o.number, o.product_id, o.version_id, o.version_json, o.sells_keys, o.phone, o.pay_model, "
          "o.use_coupon, o.use_coupon2, o.amount, o.created_at, o.paid_at, o.card_key_id, k.secret, o.ended, "
          "o.home_token, o.client_address, o.provider, o.qr_code, o.provider_trade_no, o.paid_late "
          "FROM orders o LEFT JOIN card_keys k ON k.id = o.card_key_id ";

    const std::string selectById = orderColumns + "WHERE o.id = $1";
    const std::string selectByNumber = orderColumns + "WHERE o.number = $1";
    const std::string selectBySeq = orderColumns + "WHERE o.seq = $1";
    const std::string selectLatestPaid = orderColumns
        + "WHERE o.phone = $1 AND o.version_id = $2 AND o.product_id = $3 AND o.paid_at IS NOT NULL "
          "ORDER BY o.seq DESC LIMIT 1";
    const std::string selectPayable = orderColumns
        + "WHERE o.paid_at IS NULL AND o.ended = 0 AND o.created_at > $1 "
          "ORDER BY o.created_at DESC, o.seq DESC LIMIT $2";
    const std::string selectPaidSince = orderColumns + "WHERE o.paid_at >= $1 ORDER BY o.paid_at, o.seq";
    const char *const insertOrder
        = "INSERT INTO orders (id, number, product_id, version_id, version_json, sells_keys, phone, pay_model, "
          "use_coupon, use_coupon2, amount, created_at, home_token, client_address, provider) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";
    // One customer's orders are made in turn across processes, so that two at once cannot both
    // stay open.
    const char *const lockCustomer = "SELECT pg_advisory_xact_lock($1::int, hashtext($2 || ' ' || $3))";
    const char *const supersede = "UPDATE orders SET ended = 1 WHERE phone = $1 AND version_id = $2 "
                                  "AND client_address IN ($3, '') AND paid_at IS NULL AND ended = 0";
    const char *const endOrder = "UPDATE orders SET ended = 1 WHERE id = $1 AND paid_at IS NULL AND ended = 0";
    const char *const endExpiredOrders
        = "UPDATE orders SET ended = 1 WHERE paid_at IS NULL AND ended = 0 AND created_at <= $1";
    // Rows another process is deleting (or paying) are skipped, not waited for.
    const char *const deleteUnpaid
        = "DELETE FROM orders WHERE seq IN (SELECT seq FROM orders WHERE paid_at IS NULL AND ended IN (0, 1) "
          "AND created_at <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED)";
    // The order row is locked for the rest of the payment: a second payment of it, from any
    // process, waits here and then finds it paid.
    const char *const lockById = "SELECT seq FROM orders WHERE id = $1 FOR UPDATE";
    const char *const lockByNumber = "SELECT seq FROM orders WHERE number = $1 FOR UPDATE";
    const char *const lockByHomeToken = "SELECT seq FROM orders WHERE home_token = $1 FOR UPDATE";
    // The oldest unsold key no other payment holds, claimed in the statement that finds it.
    const char *const claimKey
        = "UPDATE card_keys SET order_seq = $1 WHERE id = (SELECT id FROM card_keys "
          "WHERE version_id = $2 AND order_seq IS NULL ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id";
    const char *const markPaid = "UPDATE orders SET paid_at = $1, card_key_id = $2 WHERE seq = $3 AND paid_at IS NULL";
    const char *const markPaidByProvider
        = "UPDATE orders SET paid_at = $1, card_key_id = $2, provider_trade_no = $3, paid_late = $4 "
          "WHERE seq = $5 AND paid_at IS NULL";
    const char *const storeQrCode = "UPDATE orders SET qr_code = $1 WHERE number = $2";
    const char *const selectToClose
        = "SELECT number, provider FROM orders "
          "WHERE ended = 1 AND paid_at IS NULL AND provider <> '' AND closed_at_provider = 0 "
          "ORDER BY seq LIMIT $1";
    const char *const markClosed = "UPDATE orders SET closed_at_provider = 1 WHERE number = $1";
    const char *const insertKey = "INSERT INTO card_keys (version_id, secret, added_at) VALUES ($1, $2, $3) "
                                  "ON CONFLICT DO NOTHING";
    const char *const countOrders = "SELECT count(*), count(paid_at) FROM orders";
    const char *const countKeys = "SELECT count(*), count(order_seq) FROM card_keys";
    const char *const countUnsold = "SELECT count(*) FROM card_keys WHERE version_id = $1 AND order_seq IS NULL";
    const char *const selectSetting = "SELECT value FROM settings WHERE name = $1";
    const char *const upsertSetting = "INSERT INTO settings (name, value) VALUES ($1, $2) "
                                      "ON CONFLICT (name) DO UPDATE SET value = excluded.value";
    const char *const keepLatest
        = "INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value "
          "WHERE CAST(settings.value AS BIGINT) < CAST(excluded.value AS BIGINT)";
    const char *const selectNewestOrderTime = "SELECT created_at FROM orders ORDER BY seq DESC LIMIT 1";

    const char *const seededSetting = "keys_seeded";
    const char *const latestTimeSetting = "latest_time";

    // PostgreSQL's own code (SQLSTATE), so that a caller can tell a clash of unique values from a real fault.
    class DatabaseError : public std::runtime_error
    {
    public:
        DatabaseError(std::string state, const std::string &message)
            : std::runtime_error("database: " + message)
            , state(std::move(state))
        {
        }
        std::string state;
    };

    const char *const uniqueViolation = "23505";
    const char *const deadlockDetected = "40P01";
    const char *const serializationFailure = "40001";

    // A statement's parameter, sent as text.
    struct Param
    {
        Param(const std::string &text)
            : text(text)
        {
        }
        Param(const char *text)
            : text(text)
        {
        }
        Param(long value)
            : text(std::to_string(value))
        {
        }
        Param(long long value)
            : text(std::to_string(value))
        {
        }
        Param(int value)
            : text(std::to_string(value))
        {
        }
        std::string text;
    };

    // The rows a statement returned; cleared when it goes out of scope.
    class Rows
    {
    public:
        explicit Rows(PGresult *result)
            : result(result)
        {
        }
        ~Rows() { PQclear(result); }
        Rows(Rows &&other) noexcept
            : result(std::exchange(other.result, nullptr))
        {
        }
        Rows(const Rows &) = delete;
        Rows &operator=(const Rows &) = delete;

        int count() const { return PQntuples(result); }
        bool null(int row, int column) const { return PQgetisnull(result, row, column) != 0; }
        std::string text(int row, int column) const
        {
            return null(row, column)
                ? std::string()
                : std::string(PQgetvalue(result, row, column), std::size_t(PQgetlength(result, row, column)));
        }
        std::int64_t integer(int row, int column) const
        {
            return null(row, column) ? 0 : std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
        }
        // Rows an INSERT, UPDATE or DELETE touched.
        int changes() const { return std::atoi(PQcmdTuples(result)); }

    private:
        PGresult *result;
    };

    Order orderAt(const Rows &rows, int row)
    {
        Order order;
        order.id = rows.text(row, 0);
        order.number = rows.text(row, 1);
        order.productId = rows.text(row, 2);
        order.versionId = rows.text(row, 3);
        order.versionJson = rows.text(row, 4);
        order.sellsKeys = rows.integer(row, 5) != 0;
        order.phone = rows.text(row, 6);
        order.payModel = rows.text(row, 7);
        order.useCoupon = rows.integer(row, 8) != 0;
        order.useCoupon2 = rows.integer(row, 9) != 0;
        order.amount = rows.integer(row, 10);
        order.createdAt = rows.integer(row, 11);
        order.paidAt = rows.integer(row, 12);
        order.cardKeyId = rows.integer(row, 13);
        order.cardKey = rows.text(row, 14);
        order.ended = rows.integer(row, 15) != 0;
        order.homeToken = rows.text(row, 16);
        order.clientAddress = rows.text(row, 17);
        order.provider = rows.text(row, 18);
        order.qrCode = rows.text(row, 19);
        order.providerTradeNo = rows.text(row, 20);
        order.paidLate = rows.integer(row, 21) != 0;
        return order;
    }

    std::optional<Order> firstOrder(const Rows &rows)
    {
        if (rows.count() == 0)
            return std::nullopt;
        return orderAt(rows, 0);
    }

    std::vector<Order> allOrders(const Rows &rows)
    {
        std::vector<Order> orders;
        orders.reserve(std::size_t(rows.count()));
        for (int row = 0; row < rows.count(); ++row)
            orders.push_back(orderAt(rows, row));
        return orders;
    }

} // namespace

// One libpq connection, used by one thread at a time.
class PostgresStore::Connection
{
public:
    Connection(const std::string &uri, const std::string &shownUri)
    {
        // Defaults first: the URI's own settings, expanded from dbname, override them. A database
        // that is away fails a call within about 2 s rather than holding a request: the connect,
        // each statement and each lock wait are bounded, and so is a TCP peer that went silent.
        // Commits do not wait for the disk, as with SQLite's synchronous=NORMAL: a crash of the
        // database may lose its last moments, never consistency. What must survive (a provider's
        // payment, keys added) is committed durably (see durably()).
        const char *keywords[] = { "connect_timeout", "options", "application_name", "keepalives_idle",
            "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr };
        const char *values[] = { "2",
            "-c statement_timeout=2000 -c lock_timeout=2000 -c idle_in_transaction_session_timeout=10000 "
            "-c synchronous_commit=off",
            "quillmere-shop", "5", "2", "2", "2000", uri.c_str(), nullptr };
        pg = PQconnectdbParams(keywords, values, 1);
        if (!pg || PQstatus(pg) != CONNECTION_OK) {
            const std::string message = pg ? PQerrorMessage(pg) : "out of memory";
            PQfinish(pg);
            pg = nullptr;
            throw StoreUnavailable("cannot reach database " + shownUri + ": " + trimmed(message));
        }
        // Notices (such as "relation already exists, skipping") are not the shop's business.
        PQsetNoticeProcessor(
            pg, [](void *, const char *) {}, nullptr);
    }

    ~Connection() { PQfinish(pg); }

    Rows exec(const char *sql, std::initializer_list<Param> params = {})
    {
        ++statements;
        std::vector<const char *> values;
        values.reserve(params.size());
        for (const Param &param : params)
            values.push_back(param.text.c_str());
        // Each statement is parsed and planned once per connection: the SQL is one of the constants
        // above, so its address names it.
        auto found = prepared.find(sql);
        if (found == prepared.end()) {
            const std::string name = "s" + std::to_string(prepared.size());
            check(PQprepare(pg, name.c_str(), sql, int(values.size()), nullptr));
            found = prepared.emplace(sql, name).first;
        }
        return check(PQexecPrepared(pg, found->second.c_str(), int(values.size()), values.data(), nullptr, nullptr, 0));
    }
    Rows exec(const std::string &sql, std::initializer_list<Param> params = {}) { return exec(sql.c_str(), params); }
    // Several statements with no parameters (the schema), or one that controls the transaction.
    void script(const char *sql)
    {
        ++statements;
        check(PQexec(pg, sql));
    }
    bool alive() const { return PQstatus(pg) == CONNECTION_OK; }
    // This transaction's commit returns only once it is on disk (and on synchronous standbys).
    void durably() { script("SET LOCAL synchronous_commit = on"); }
    void rollback() { PQclear(PQexec(pg, "ROLLBACK")); }

    // Statements sent since the connection was borrowed.
    int statements = 0;
    bool reused = false;

private:
    static std::string trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    Rows check(PGresult *result)
    {
        Rows rows(result);
        const auto status = PQresultStatus(result);
        if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK))
            return rows;
        const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";
        const std::string message = trimmed(PQerrorMessage(pg));
        // Lost connections (class 08), a server shutting down (57P), and statement or lock waits
        // that ran out (57014, 55P03) all mean the database cannot serve now.
        if (!alive() || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0 || code == "57014" || code == "55P03")
            throw StoreUnavailable("database unavailable: " + message);
        throw DatabaseError(code, message);
    }

    PGconn *pg = nullptr;
    std::unordered_map<const char *, std::string> prepared;
};

std::unique_ptr<PostgresStore::Connection> PostgresStore::open() { return std::make_unique<Connection>(uri, shownUri); }

template <typename Work> auto PostgresStore::run(Work &&work, bool transaction)
{
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> guard(poolLock);
            if (!idle.empty()) {
                connection = std::move(idle.back());
                idle.pop_back();
            }
        }
        const bool reused = connection != nullptr;
        if (!connection)
            connection = open();
        connection->statements = 0;
        try {
            if (transaction)
                connection->script("BEGIN");
            auto result = work(*connection);
            if (transaction)
                connection->script("COMMIT");
            std::lock_guard<std::mutex> guard(poolLock);
            idle.push_back(std::move(connection));
            return result;
        } catch (const StoreUnavailable &) {
            const bool nothingSent = transaction ? connection->statements <= 1 : true;
            // The others in the pool most likely went with it.
            {
                std::lock_guard<std::mutex> guard(poolLock);
                idle.clear();
            }
            if (reused && nothingSent && attempt == 0 && !connection->alive())
                continue;
            throw;
        } catch (const DatabaseError &e) {
            if (transaction)
                connection->rollback();
            const bool again = (e.state == deadlockDetected || e.state == serializationFailure) && attempt < 3;
            if (connection->alive()) {
                std::lock_guard<std::mutex> guard(poolLock);
                idle.push_back(std::move(connection));
            }
            if (again)
                continue;
            throw;
        } catch (...) {
            if (transaction)
                connection->rollback();
            if (connection->alive()) {
                std::lock_guard<std::mutex> guard(poolLock);
                idle.push_back(std::move(connection));
            }
            throw;
        }
    }
}

PostgresStore::PostgresStore(const std::string &uri)
    : uri(uri)
    , shownUri(describeDatabase(uri))
{
    try {
        migrate();
    } catch (const StoreUnavailable &) {
        throw;
    } catch (const std::exception &e) {
        throw std::runtime_error("cannot open database " + shownUri + ": " + e.what());
    }
}

PostgresStore::~PostgresStore() = default;

// Under an advisory lock, so that shops started together on an empty database create it once and
// the others find it made.
void PostgresStore::migrate()
{
    run([&](Connection &c) {
        c.exec("SELECT pg_advisory_xact_lock($1::bigint)", { schemaLock });
        c.script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const Rows found = c.exec("SELECT version FROM schema_version");
        const std::int64_t current = found.count() ? found.integer(0, 0) : 0;
        if (current > schemaVersion)
            throw std::runtime_error("made by a newer shop (schema " + std::to_string(current) + ")");
        if (current == schemaVersion)
            return true;
        if (current == 0)
            c.script(schema);
        if (current < 2)
            c.script(schema2);
        if (current < 3)
            c.script(schema3);
        c.script("DELETE FROM schema_version");
        c.exec("INSERT INTO schema_version (version) VALUES ($1)", { schemaVersion });
        return true;
    });
}

int PostgresStore::addKeys(const std::string &versionId, const std::vector<std::string> &keys, std::int64_t now)
{
    for (const auto &key : keys)
        if (key.empty() || !isUtf8(key))
            throw std::invalid_argument("card keys must be non-empty UTF-8 text");
    return run([&](Connection &c) {
        c.durably();
        int added = 0;
        for (const auto &key : keys)
            added += c.exec(insertKey, { versionId, key, now }).changes();
        c.exec(upsertSetting, { seededSetting, "1" });
        return added;
    });
}

bool PostgresStore::seedKeysOnce(const std::map<std::string, std::vector<std::string>> &keysByVersion, std::int64_t now)
{
    return run([&](Connection &c) {
        c.exec("SELECT pg_advisory_xact_lock($1::bigint)", { seedLock });
        if (c.exec(selectSetting, { seededSetting }).count() > 0)
            return false;
        for (const auto &[versionId, keys] : keysByVersion)
            for (const auto &key : keys)
                c.exec(insertKey, { versionId, key, now });
        c.exec(upsertSetting, { seededSetting, "1" });
        return true;
    });
}

std::int64_t PostgresStore::latestTime()
{
    return run(
        [&](Connection &c) {
            std::int64_t latest = 0;
            const Rows kept = c.exec(selectSetting, { latestTimeSetting });
            if (kept.count())
                latest = std::max<std::int64_t>(latest, std::stoll(kept.text(0, 0)));
            const Rows newest = c.exec(selectNewestOrderTime);
            if (newest.count())
                latest = std::max(latest, newest.integer(0, 0));
            return latest;
        },
        false);
}

void PostgresStore::keepLatestTime(std::int64_t now)
{
    run([&](Connection &c) {
        c.exec(keepLatest, { latestTimeSetting, std::to_string(now) });
        return true;
    });
}

Order PostgresStore::createOrder(const NewOrder &order)
{
    for (int attempt = 0;; ++attempt) {
        Order made;
        made.id = randomText("0123456789abcdef", 32);
        made.number = orderNumberFor(order.createdAt);
        made.homeToken = randomText("0123456789abcdef", 32);
        try {
            run([&](Connection &c) {
                c.exec(lockCustomer, { customerLockSpace, order.phone, order.versionId });
                c.exec(supersede, { order.phone, order.versionId, order.clientAddress });
                c.exec(insertOrder,
                    { made.id, made.number, order.productId, order.versionId, order.versionJson, int(order.sellsKeys),
                        order.phone, order.payModel, int(order.useCoupon), int(order.useCoupon2), order.amount,
                        order.createdAt, made.homeToken, order.clientAddress, order.provider });
                return true;
            });
        } catch (const DatabaseError &e) {
            if (attempt < 3 && e.state == uniqueViolation)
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

std::optional<Order> PostgresStore::findById(const std::string &id)
{
    return run([&](Connection &c) { return firstOrder(c.exec(selectById, { id })); }, false);
}

std::optional<Order> PostgresStore::findByNumber(const std::string &number)
{
    return run([&](Connection &c) { return firstOrder(c.exec(selectByNumber, { number })); }, false);
}

std::optional<Order> PostgresStore::latestPaid(
    const std::string &productId, const std::string &phone, const std::string &versionId)
{
    return run(
        [&](Connection &c) {
            return firstOrder(c.exec(selectLatestPaid, { phone, versionId, productId }));
        },
        false);
}

std::vector<Order> PostgresStore::payableOrders(std::int64_t now, std::int64_t lifetimeMs, int limit)
{
    return run([&](Connection &c) { return allOrders(c.exec(selectPayable, { now - lifetimeMs, limit })); }, false);
}

PayOutcome PostgresStore::pay(const std::string &number, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return payOrder(lockByNumber, number, now, lifetimeMs, result);
}

PayOutcome PostgresStore::payByHomeToken(
    const std::string &token, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return payOrder(lockByHomeToken, token, now, lifetimeMs, result);
}

PayOutcome PostgresStore::payOrder(
    const char *lock, const std::string &key, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return run([&](Connection &c) {
        const Rows locked = c.exec(lock, { key });
        if (locked.count() == 0)
            return PayOutcome::NoSuchOrder;
        const std::int64_t seq = locked.integer(0, 0);
        // Read after the lock, so that a payment that went first is seen.
        auto order = firstOrder(c.exec(selectBySeq, { seq }));
        if (order->paid()) {
            *result = *order;
            return PayOutcome::AlreadyPaid;
        }
        if (!isEffective(*order, now, lifetimeMs)) {
            c.exec(endOrder, { order->id });
            order->ended = true;
            *result = *order;
            return PayOutcome::NotEffective;
        }
        std::int64_t keyId = linkOnlyKeyId;
        if (order->sellsKeys) {
            const Rows claimed = c.exec(claimKey, { seq, order->versionId });
            keyId = claimed.count() ? claimed.integer(0, 0) : soldOutKeyId;
        }
        c.exec(markPaid, { now, keyId, seq });
        *result = *firstOrder(c.exec(selectBySeq, { seq }));
        return PayOutcome::Paid;
    });
}

PayOutcome PostgresStore::payByProvider(
    const ProviderPayment &payment, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return run([&](Connection &c) {
        // Stored for good before the provider is told.
        c.durably();
        const Rows locked = c.exec(lockByNumber, { payment.orderNumber });
        if (locked.count() == 0)
            return PayOutcome::NoSuchOrder;
        const std::int64_t seq = locked.integer(0, 0);
        auto order = firstOrder(c.exec(selectBySeq, { seq }));
        if (order->provider != payment.provider)
            return PayOutcome::NoSuchOrder;
        *result = *order;
        if (order->paid())
            return PayOutcome::AlreadyPaid;
        if (payment.amount != order->amount)
            return PayOutcome::WrongAmount;
        const bool late = order->ended || !isEffective(*order, now, lifetimeMs);
        std::int64_t keyId = linkOnlyKeyId;
        if (order->sellsKeys) {
            const Rows claimed = c.exec(claimKey, { seq, order->versionId });
            keyId = claimed.count() ? claimed.integer(0, 0) : soldOutKeyId;
        }
        c.exec(markPaidByProvider, { now, keyId, payment.tradeNumber, int(late), seq });
        *result = *firstOrder(c.exec(selectBySeq, { seq }));
        return PayOutcome::Paid;
    });
}

void PostgresStore::setQrCode(const std::string &number, const std::string &qrCode)
{
    run([&](Connection &c) {
        c.exec(storeQrCode, { qrCode, number });
        return true;
    });
}

void PostgresStore::endUnpaid(const std::string &id)
{
    run([&](Connection &c) {
        c.exec(endOrder, { id });
        return true;
    });
}

std::vector<std::pair<std::string, std::string>> PostgresStore::ordersToClose(int limit)
{
    return run(
        [&](Connection &c) {
            const Rows rows = c.exec(selectToClose, { limit });
            std::vector<std::pair<std::string, std::string>> found;
            for (int row = 0; row < rows.count(); ++row)
                found.emplace_back(rows.text(row, 0), rows.text(row, 1));
            return found;
        },
        false);
}

void PostgresStore::markClosedAtProvider(const std::string &number)
{
    run([&](Connection &c) {
        c.exec(markClosed, { number });
        return true;
    });
}

std::vector<Order> PostgresStore::paidSince(std::int64_t since)
{
    return run([&](Connection &c) { return allOrders(c.exec(selectPaidSince, { since })); }, false);
}

bool PostgresStore::endIfExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs)
{
    if (order.paid() || order.ended || !isExpired(order, now, lifetimeMs))
        return order.ended;
    run([&](Connection &c) {
        c.exec(endOrder, { order.id });
        return true;
    });
    return true;
}

int PostgresStore::endExpired(std::int64_t now, std::int64_t lifetimeMs)
{
    return run([&](Connection &c) { return c.exec(endExpiredOrders, { now - lifetimeMs }).changes(); });
}

int PostgresStore::deleteUnpaidBefore(std::int64_t cutoff, int limit)
{
    return run([&](Connection &c) { return c.exec(deleteUnpaid, { cutoff, limit }).changes(); });
}

StoreCounts PostgresStore::counts()
{
    return run(
        [&](Connection &c) {
            StoreCounts counts;
            const Rows orders = c.exec(countOrders);
            counts.orders = orders.integer(0, 0);
            counts.paidOrders = orders.integer(0, 1);
            const Rows keys = c.exec(countKeys);
            counts.keys = keys.integer(0, 0);
            counts.soldKeys = keys.integer(0, 1);
            return counts;
        },
        false);
}

std::int64_t PostgresStore::unsoldKeys(const std::string &versionId)
{
    return run([&](Connection &c) { return c.exec(countUnsold, { versionId }).integer(0, 0); }, false);
}

} // namespace shop
