#pragma once

#include "storebackend.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace shop {

// Orders and card keys in one SQLite database (WAL), for one shop process. Safe to use from many
// threads: each call borrows a connection of its own, and writes take turns inside the process so
// that no request waits in SQLite's busy loop.
class SqliteStore : public StoreBackend
{
public:
    // Opens or creates the database; throws std::runtime_error naming the file on failure.
    explicit SqliteStore(const std::string &path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    int addKeys(const std::string &versionId, const std::vector<std::string> &keys, std::int64_t now) override;
    bool seedKeysOnce(const std::map<std::string, std::vector<std::string>> &keysByVersion, std::int64_t now) override;
    std::int64_t latestTime() override;
    void keepLatestTime(std::int64_t now) override;
    Order createOrder(const NewOrder &order) override;
    std::optional<Order> findById(const std::string &id) override;
    std::optional<Order> findByNumber(const std::string &number) override;
    std::optional<Order> latestPaid(
        const std::string &productId, const std::string &phone, const std::string &versionId) override;
    std::vector<Order> payableOrders(std::int64_t now, std::int64_t lifetimeMs, int limit) override;
    PayOutcome pay(const std::string &number, std::int64_t now, std::int64_t lifetimeMs, Order *result) override;
    PayOutcome payByHomeToken(
        const std::string &token, std::int64_t now, std::int64_t lifetimeMs, Order *result) override;
    PayOutcome payByProvider(
        const ProviderPayment &payment, std::int64_t now, std::int64_t lifetimeMs, Order *result) override;
    void setQrCode(const std::string &number, const std::string &qrCode) override;
    void endUnpaid(const std::string &id) override;
    std::vector<std::pair<std::string, std::string>> ordersToClose(int limit) override;
    void markClosedAtProvider(const std::string &number) override;
    std::vector<Order> paidSince(std::int64_t since) override;
    bool endIfExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs) override;
    int endExpired(std::int64_t now, std::int64_t lifetimeMs) override;
    int deleteUnpaidBefore(std::int64_t cutoff, int limit) override;
    long long walBytes() const override;
    StoreCounts counts() override;
    std::int64_t unsoldKeys(const std::string &versionId) override;

    // What the last statement run on this thread cost SQLite.
    static QueryCost lastQueryCost();

private:
    class Connection;
    class Lease;
    friend class Lease;

    std::unique_ptr<Connection> open();
    void migrate();
    // Runs work in one write transaction, in turn with other writers; durable syncs it to disk
    // before returning.
    template <typename Work> auto write(Work &&work, bool durable = false);
    PayOutcome payOrder(
        const std::string &select, const std::string &key, std::int64_t now, std::int64_t lifetimeMs, Order *result);
    void checkpointInTurn();
    void truncateLog(Connection &connection);

    std::string path;
    std::mutex poolLock;
    std::vector<std::unique_ptr<Connection>> idle;
    std::mutex writeLock;
    // Copies the log into the database file away from the requests, which would otherwise wait
    // for its disk syncs inside their writes.
    std::mutex checkpointLock;
    std::condition_variable checkpointWake;
    bool closing = false;
    std::thread checkpointer;
};

} // namespace shop
