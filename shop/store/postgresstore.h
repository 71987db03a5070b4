#pragma once

#include "storebackend.h"

#include <memory>
#include <mutex>

namespace shop {

// Orders and card keys in one PostgreSQL database that any number of shop processes share. Each
// call borrows a connection of its own and runs in one transaction; what two processes could do to
// the same rows at once takes row locks (an order being paid, a card key being claimed) or an
// advisory lock (creating the schema, superseding a customer's order), and unique constraints
// stand behind them. A connection that drops is made again on the next call; while the database
// cannot be reached, calls throw StoreUnavailable within about 2 s.
class PostgresStore : public StoreBackend
{
public:
    // Connects to the database that the libpq URI names, creating or updating its tables; throws
    // std::runtime_error naming the database (its password hidden) on failure.
    explicit PostgresStore(const std::string &uri);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore &) = delete;
    PostgresStore &operator=(const PostgresStore &) = delete;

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
    StoreCounts counts() override;
    std::int64_t unsoldKeys(const std::string &versionId) override;

private:
    class Connection;

    std::unique_ptr<Connection> open();
    void migrate();
    // Runs work on a borrowed connection, in one transaction when asked. A connection that turns
    // out dead before anything was sent on it is replaced once, so that the first call after the
    // database returns does not fail on a connection from before.
    template <typename Work> auto run(Work &&work, bool transaction = true);
    PayOutcome payOrder(
        const char *column, const std::string &key, std::int64_t now, std::int64_t lifetimeMs, Order *result);

    std::string uri;
    std::string shownUri;
    std::mutex poolLock;
    std::vector<std::unique_ptr<Connection>> idle;
};

} // namespace shop
