#include "store.h"

#include "postgresstore.h"
#include "sqlitestore.h"

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/random.h>

namespace shop {

std::string randomText(const char *alphabet, std::size_t length)
{
    const std::size_t letters = std::strlen(alphabet);
    // Bytes at or above the last whole multiple of the alphabet would favour its first letters.
    const unsigned limit = 256 - 256 % letters;
    std::string text;
    text.reserve(length);
    unsigned char bytes[64];
    while (text.size() < length) {
        // One system call for the lot: ids are made inside order creation, which is hot.
        if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
            throw std::runtime_error("no random bytes from the system");
        for (unsigned char b : bytes)
            if (b < limit && text.size() < length)
                text += alphabet[b % letters];
    }
    return text;
}

bool isUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2)
                return false;
        i += length;
    }
    return true;
}

std::string orderNumberFor(std::int64_t createdAt)
{
    // Date and time first so that numbers sort and read like the shop's day book.
    const std::time_t seconds = createdAt / 1000;
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return stamp + randomText("0123456789", 8);
}

bool isEffective(const Order &order, std::int64_t now, std::int64_t lifetimeMs)
{
    if (order.paid())
        return true;
    return !order.ended && !isExpired(order, now, lifetimeMs);
}

bool isExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs)
{
    return !order.paid() && now - order.createdAt >= lifetimeMs;
}

bool isPostgresUri(const std::string &where)
{
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::string describeDatabase(const std::string &where)
{
    if (!isPostgresUri(where))
        return where;
    // postgresql://user:password@host/...: the password is what lies between the first ':' after
    // the scheme and the '@' of the user part.
    const std::size_t start = where.find("://") + 3;
    const std::size_t at = where.find('@', start);
    const std::size_t slash = where.find('/', start);
    std::string shown = where;
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::size_t colon = where.find(':', start);
        if (colon != std::string::npos && colon < at)
            shown = where.substr(0, colon + 1) + "***" + where.substr(at);
    }
    // A password given as a parameter (?password=...) is hidden too.
    for (std::size_t p = shown.find("password="); p != std::string::npos; p = shown.find("password=", p + 1)) {
        const std::size_t end = shown.find('&', p);
        shown = shown.substr(0, p + 9) + "***" + (end == std::string::npos ? "" : shown.substr(end));
    }
    return shown;
}

Store::Store(const std::string &where)
{
    if (isPostgresUri(where))
        backend = std::make_unique<PostgresStore>(where);
    else
        backend = std::make_unique<SqliteStore>(where);
}

Store::~Store() = default;

long long Store::walBytes() const { return backend->walBytes(); }

QueryCost Store::lastQueryCost() { return SqliteStore::lastQueryCost(); }

int Store::addKeys(const std::string &versionId, const std::vector<std::string> &keys, std::int64_t now)
{
    return backend->addKeys(versionId, keys, now);
}
bool Store::seedKeysOnce(const std::map<std::string, std::vector<std::string>> &keysByVersion, std::int64_t now)
{
    return backend->seedKeysOnce(keysByVersion, now);
}
std::int64_t Store::latestTime() { return backend->latestTime(); }
void Store::keepLatestTime(std::int64_t now) { return backend->keepLatestTime(now); }
Order Store::createOrder(const NewOrder &order) { return backend->createOrder(order); }
std::optional<Order> Store::findById(const std::string &id) { return backend->findById(id); }
std::optional<Order> Store::findByNumber(const std::string &number) { return backend->findByNumber(number); }
std::optional<Order> Store::latestPaid(
    const std::string &productId, const std::string &phone, const std::string &versionId)
{
    return backend->latestPaid(productId, phone, versionId);
}
std::vector<Order> Store::payableOrders(std::int64_t now, std::int64_t lifetimeMs, int limit)
{
    return backend->payableOrders(now, lifetimeMs, limit);
}
PayOutcome Store::pay(const std::string &number, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return backend->pay(number, now, lifetimeMs, result);
}
PayOutcome Store::payByHomeToken(const std::string &token, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return backend->payByHomeToken(token, now, lifetimeMs, result);
}
PayOutcome Store::payByProvider(
    const ProviderPayment &payment, std::int64_t now, std::int64_t lifetimeMs, Order *result)
{
    return backend->payByProvider(payment, now, lifetimeMs, result);
}
void Store::setQrCode(const std::string &number, const std::string &qrCode)
{
    return backend->setQrCode(number, qrCode);
}
void Store::endUnpaid(const std::string &id) { return backend->endUnpaid(id); }
std::vector<std::pair<std::string, std::string>> Store::ordersToClose(int limit)
{
    return backend->ordersToClose(limit);
}
void Store::markClosedAtProvider(const std::string &number) { return backend->markClosedAtProvider(number); }
std::vector<Order> Store::paidSince(std::int64_t since) { return backend->paidSince(since); }
bool Store::endIfExpired(const Order &order, std::int64_t now, std::int64_t lifetimeMs)
{
    return backend->endIfExpired(order, now, lifetimeMs);
}
int Store::endExpired(std::int64_t now, std::int64_t lifetimeMs) { return backend->endExpired(now, lifetimeMs); }
int Store::deleteUnpaidBefore(std::int64_t cutoff, int limit) { return backend->deleteUnpaidBefore(cutoff, limit); }
StoreCounts Store::counts() { return backend->counts(); }
std::int64_t Store::unsoldKeys(const std::string &versionId) { return backend->unsoldKeys(versionId); }

} // namespace shop
