#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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

enum class PayOutcome {
    Paid,
    AlreadyPaid,
    NoSuchOrder,
    NotEffective,
    WrongAmount,
};

struct StoreCounts
{
    std::int64_t orders = 0;
    std::int64_t paidOrders = 0;
    std::int64_t keys = 0;
    std::int64_t soldKeys = 0;
};

// What the last statement run on this thread cost SQLite: rows stepped through by full scans,
// rows sorted, and virtual machine steps (which grow with every row examined).
struct QueryCost
{
    int fullScanSteps = 0;
    int sortSteps = 0;
    int virtualMachineSteps = 0;
};

// The database cannot be reached (PostgreSQL down or unreachable): the request fails at once, and
// a later one tries again.
class StoreUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The order number a new order gets: its creation time, then random digits.
std::string orderNumberFor(std::int64_t createdAt);

// What a database keeps for the shop; Store documents each call. Every call is safe from many
// threads at once, and either happens whole or not at all.
class StoreBackend
{
public:
    virtual ~StoreBackend() = default;

    virtual int addKeys(const std::string &versionId, const std::vector<std::string> &keys, std::int64_t now) = 0;
    virtual bool seedKeysOnce(const std::map<std::string, std::vector<std::string>> &keysByVersion, std::int64_t now)
        = 0;
    virtual std::int64_t latestTime() = 0;
    virtual void keepLatestTime(std::int64_t now) = 0;
    virtual Order createOrder(const NewOrder &order) = 0;
    virtual std::optional<Order> findById(const std::string &id) = 0;
    virtual std::optional<Order> findByNumber(const std::string &number) = 0;
    virtual std::optional<Order> latestPaid(
        const std::string &productId, const std::string &phone, const std::string &versionId)
        = 0;
    virtual std::vector<Order> payableOrders(std::int64_t now, std::int64_t lifetimeMs, int limit) = 0;
    virtual PayOutcome pay(const std::string &number, std::int64_t now, std::int64_t lifetimeMs, Order *result) = 0;
    virtual PayOutcome payByHomeToken(
        const std::string &token, std::int64_t now, std::int64_t lifetimeMs, Order *result)
        = 0;
    virtual PayOutcome payByProvider(
        const ProviderPayment &payment, std::int64_t now, std::int64_t lifetimeMs, Order *result)
        = 0;
    virtual void setQrCode(const std::string &number, const std::string &qrCode) = 0;
    virtual void endUnpaid(const std::string &id) = 0;
    virtual std::vector<std::pair<std::string, std::string>> ordersToClose(int limit) = 0;
    virtual void markClosedAtProvider(const std::string &number) = 0;
    virtual std::vector<Order> paidSince(std::int64_t since) = 0;
    virtual bool endIfExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs) = 0;
    virtual int endExpired(std::int64_t now, std::int64_t lifetimeMs) = 0;
    virtual int deleteUnpaidBefore(std::int64_t cutoff, int limit) = 0;
    virtual long long walBytes() const { return 0; }
    virtual StoreCounts counts() = 0;
    virtual std::int64_t unsoldKeys(const std::string &versionId) = 0;
};

} // namespace shop
