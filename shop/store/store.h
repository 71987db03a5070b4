#pragma once

#include "storebackend.h"

#include <memory>

namespace shop {

// Whether where names a PostgreSQL database rather than an SQLite file.
bool isPostgresUri(const std::string &where);
// where as a log may show it: a URI's password replaced by "***".
std::string describeDatabase(const std::string &where);

// Orders and card keys, in the database that where names: a PostgreSQL connection URI
// ("postgresql://..." or "postgres://...") shared by any number of shop processes, or else the
// path of an SQLite file for this process alone (see SqliteStore, PostgresStore). Safe to use
// from many threads.
class Store
{
public:
    // Opens or creates the database; throws std::runtime_error naming it on failure (a URI with
    // its password hidden).
    explicit Store(const std::string &where);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Adds keys to a version in one transaction, skipping texts the version already holds.
    // Returns how many were added. Throws std::invalid_argument, adding none, if a key is
    // empty or not UTF-8.
    int addKeys(const std::string &versionId, const std::vector<std::string> &keys, std::int64_t now);
    // Adds the given keys only if this database has never held a key; returns whether it did.
    bool seedKeysOnce(const std::map<std::string, std::vector<std::string>> &keysByVersion, std::int64_t now);

    // The latest time the shop is known to have counted: the last kept, or the newest order's
    // creation if later; 0 for a new database. A shop restarted with its clock set back counts on
    // from here, so that no order grows young again.
    std::int64_t latestTime();
    // Keeps now as the latest time, unless a later one is kept already.
    void keepLatestTime(std::int64_t now);

    // Makes the order; the open orders of its phone and version from the same client address end,
    // and so do those of that phone and version made before addresses were kept.
    Order createOrder(const NewOrder &order);
    std::optional<Order> findById(const std::string &id);
    std::optional<Order> findByNumber(const std::string &number);
    // The phone's most recent paid order for that version of the product.
    std::optional<Order> latestPaid(
        const std::string &productId, const std::string &phone, const std::string &versionId);
    // Orders that can still be paid (unpaid and effective), newest first, at most limit of them.
    std::vector<Order> payableOrders(std::int64_t now, std::int64_t lifetimeMs, int limit);

    using PayOutcome = shop::PayOutcome;
    // Marks the order paid and, if its version sells keys, gives it the oldest unsold key of
    // that version in the same transaction. With no key left it is paid as sold out.
    PayOutcome pay(const std::string &number, std::int64_t now, std::int64_t lifetimeMs, Order *result);
    // The same, for the order the home page's token names.
    PayOutcome payByHomeToken(const std::string &token, std::int64_t now, std::int64_t lifetimeMs, Order *result);

    // Marks the order paid through its provider, with its trade number, and gives it a key as pay()
    // does. Unlike pay(), an order that has ended is still completed (the money is taken), marked
    // as paid late. NoSuchOrder for an order of another provider; WrongAmount, changing nothing,
    // for a payment that is not the order's amount; AlreadyPaid for an order paid before, whatever
    // the trade, so that a repeated or racing payment sells nothing twice.
    PayOutcome payByProvider(const ProviderPayment &payment, std::int64_t now, std::int64_t lifetimeMs, Order *result);
    void setQrCode(const std::string &number, const std::string &qrCode);
    // Ends an unpaid order for good (one whose QR code could not be made).
    void endUnpaid(const std::string &id);
    // Ended, unpaid orders of a provider that have not been closed there: (number, provider), oldest first.
    std::vector<std::pair<std::string, std::string>> ordersToClose(int limit);
    void markClosedAtProvider(const std::string &number);
    // Paid orders, by the time they were paid, from since on.
    std::vector<Order> paidSince(std::int64_t since);

    // Records that an order was seen expired, so it stays ended; returns whether it has ended.
    bool endIfExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs);
    // Ends every unpaid order whose lifetime has passed; returns how many.
    int endExpired(std::int64_t now, std::int64_t lifetimeMs);
    // Deletes at most limit unpaid orders made at or before cutoff; paid orders stay for good.
    int deleteUnpaidBefore(std::int64_t cutoff, int limit);
    // The size of SQLite's write-ahead log file in bytes (0 when there is none, and for
    // PostgreSQL). Past 4 MiB a write checkpoints it and cuts it to nothing, so it stays about that size.
    long long walBytes() const;

    // What the last SQLite statement run on this thread cost (see shop::QueryCost).
    using QueryCost = shop::QueryCost;
    static QueryCost lastQueryCost();

    using Counts = StoreCounts;
    Counts counts();
    std::int64_t unsoldKeys(const std::string &versionId);

private:
    std::unique_ptr<StoreBackend> backend;
};

} // namespace shop
