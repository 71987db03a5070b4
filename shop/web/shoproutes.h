#pragma once

#include "catalogue.h"
#include "deferredwork.h"
#include "httpserver.h"
#include "ratelimiter.h"
#include "serversettings.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace shop {

struct Order;
class Store;

// What the shop answers to each request: the client's JSON endpoints, the pictures, the pay page
// and the home page. It knows requests and answers only, not how they travel; safe to call from
// many threads at once.
class ShopRoutes
{
public:
    // The store must outlive the routes.
    ShopRoutes(Catalogue catalogue, Store &store, ServerSettings settings);

    // Sets the address answers are built on ("http://host:port", no trailing slash), and the names
    // requests may give in Host: the bound host and port (on loopback or a wildcard address also
    // 127.0.0.1, localhost and [::1] with that port) and the base address's own.
    void bind(const std::string &base, const std::string &host, int port);
    const std::string &base() const { return baseUrl; }

    void handle(const HttpRequest &request, HttpResponse &response);

    // Ends the calls to payment providers in flight and starts no more, so that stopping never waits
    // for a slow provider.
    void stopProviderCalls();

    // Keeps the time, ends the unpaid orders whose lifetime has passed and deletes those that ended
    // long ago; the server calls it every second or so.
    void tidy();

private:
    // Query parameters, decoded, in the order sent; repeats kept so that they can be refused.
    using Query = std::vector<std::pair<std::string, std::string>>;

    void answerJson(const HttpRequest &request, const std::string &path, const Query &query, HttpResponse &response);
    std::string askOrder(const Query &query);
    // The order's JSON, or nothing when the answer was left in response (an order made with a
    // payment provider, whose QR code comes later).
    std::optional<std::string> order(const HttpRequest &request, const Query &query, HttpResponse &response);
    void orderThroughProvider(const Order &order, HttpResponse &response);
    void askProviderNow(const Order &order);
    void askProvider(const Order &order);
    void takeNotification(const HttpRequest &request, const std::string &provider, HttpResponse &response);
    void closeEndedAtProviders();
    std::string orderByNumber(const HttpRequest &request, const Query &query);
    void showPayPage(const std::string &number, HttpResponse &response);
    void showHomePage(const HttpRequest &request, HttpResponse &response);
    void confirmPayment(
        const HttpRequest &request, const std::string &number, bool byHomeToken, HttpResponse &response);
    bool postedFromHere(const HttpRequest &request) const;
    bool namesThisShop(const HttpRequest &request) const;

    std::string payLink(const std::string &number) const { return baseUrl + "/pay/" + number; }
    std::int64_t now() const { return settings.clock() + clockOffset; }
    std::string boundItemText(const std::string &stored);
    std::string orderJson(const Order &order);

    Catalogue catalogue;
    Store &store;
    ServerSettings settings;
    std::int64_t lifetimeMs = 0;
    // How far the clock ran behind the latest time the database had seen, at start.
    std::int64_t clockOffset = 0;
    std::string baseUrl;
    std::string baseOrigin;
    // "host:port" in lower case, as a Host header names this shop, and "scheme://host:port" as an
    // Origin does.
    std::vector<std::string> authorities;
    std::vector<std::string> origins;
    std::string discoveryAnswer;
    RateLimiter lookups;
    RateLimiter orders;
    RateLimiter numberLookups;
    RateLimiter homePages;
    // When each open provider order was last asked about (provider queries run on queryWork).
    std::mutex queryLock;
    std::unordered_map<std::string, std::int64_t> lastQueried;
    // Orders whose query waits or runs: a provider slower than the polls must not pile them up.
    std::unordered_set<std::string> queriesUnderway;
    std::atomic<bool> stopping { false };
    DeferredWork queryWork { 2 };
    std::shared_mutex itemLock;
    std::unordered_map<std::string, std::string> boundItems;
};

} // namespace shop
