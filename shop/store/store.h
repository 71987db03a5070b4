#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shop {

// Card-key ids that are not keys: the version was sold out when the order was paid, or the
// version sells a download link only. The client reads these two texts.
constexpr std::int64_t soldOutKeyId = -1;
constexpr std::int64_t linkOnlyKeyId = -2;

// An order as the database holds it, with what the answers need joined in.
struct Order
{
    std::string id; // the token the client polls with
    std::string number; // the order number the customer sees and the pay link names
    std::string productId;
    std::string versionId;
    std::string versionJson; // the version item as it was when the order was made
    bool sellsKeys = true;
    std::string phone;
    std::string payModel;
    bool useCoupon = false;
    bool useCoupon2 = false;
    std::int64_t amount = 0; // cents
    std::int64_t createdAt = 0; // milliseconds since the epoch
    std::int64_t paidAt = 0; // 0 while unpaid
    std::int64_t cardKeyId = 0; // 0 while unpaid, else a key id, soldOutKeyId or linkOnlyKeyId
    std::string cardKey; // the key text when one was sold
    // Unpaid and never payable again: superseded by the customer's own newer order, or seen
    // expired. Stored, so that a clock set back cannot make it payable again.
    bool ended = false;
    // What the home page's pay button names: it pays this order and opens nothing.
    std::string homeToken;
    std::string clientAddress; // where the order was made from
    std::string provider; // "alipay", "wechatpay", or empty for the sandbox's own payments
    std::string qrCode; // the provider's QR content, once it gave one
    std::string providerTradeNo; // the provider's trade number, once paid through it
    bool paidLate = false; // paid after it had ended

    bool paid() const { return paidAt != 0; }
};

// An order can still be paid while it is young and has not ended; a paid order stays effective
// for good, since the client tests effective before paid.
bool isEffective(const Order &order, std::int64_t now, std::int64_t lifetimeMs);
// An unpaid order whose lifetime has passed by now.
bool isExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs);

struct NewOrder
{
    std::string productId;
    std::string versionId;
    std::string versionJson;
    bool sellsKeys = true;
    std::string phone;
    std::string payModel;
    bool useCoupon = false;
    bool useCoupon2 = false;
    std::int64_t amount = 0;
    std::int64_t createdAt = 0;
    // A new order replaces the open orders of the same phone and version from this address only.
    std::string clientAddress;
    std::string provider; // empty for the sandbox's own payments
};

// A payment a provider has vouched for (a verified notification, or its answer to a query).
struct ProviderPayment
{
    std::string provider;
    std::string orderNumber;
    std::string tradeNumber;
    std::int64_t amount = 0; // cents
};

// Card keys travel in JSON answers, which must be valid UTF-8.
bool isUtf8(const std::string &text);

// Random text from a system source: ids and order numbers must not be guessable, since
// knowing one is enough to read its card key.
std::string randomText(const char *alphabet, std::size_t length);

// Orders and card keys in one SQLite database (WAL). Safe to use from many threads: each
// call borrows a connection of its own, and writes take turns inside the process so that no
// request waits in SQLite's busy loop.
class Store
{
public:
    // Opens or creates the database; throws std::runtime_error naming the file on failure.
    explicit Store(const std::string &path);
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

    enum class PayOutcome {
        Paid,
        AlreadyPaid,
        NoSuchOrder,
        NotEffective,
        WrongAmount,
    };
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
    // The size of the write-ahead log file in bytes (0 when there is none). Past 4 MiB a write
    // checkpoints it and cuts it to nothing, so it stays about that size.
    long long walBytes() const;

    // What the last statement run on this thread cost SQLite: rows stepped through by full scans,
    // rows sorted, and virtual machine steps (which grow with every row examined).
    struct QueryCost
    {
        int fullScanSteps = 0;
        int sortSteps = 0;
        int virtualMachineSteps = 0;
    };
    static QueryCost lastQueryCost();

    struct Counts
    {
        std::int64_t orders = 0;
        std::int64_t paidOrders = 0;
        std::int64_t keys = 0;
        std::int64_t soldKeys = 0;
    };
    Counts counts();
    std::int64_t unsoldKeys(const std::string &versionId);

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
