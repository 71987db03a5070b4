#pragma once

#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shop {
class PaymentDesk;
class ShopServer;
class Store;
}

// A sandbox shop in this process, on 127.0.0.1 and a free port, over a database in a folder of
// its own, with a catalogue of the test's making and a clock the test moves by hand.
//
// The test catalogue: product "449" with payModel "1" (Alipay and WeChat, codes "1" and "2"),
// coupon1 10 and coupon2 15; version "1" sells card keys at 39.90 with the prices that follow
// from the coupons; version "2" sells card keys with prices of its own; version "3" sells a
// download link only. No keys are in stock until a test adds them.
class ShopTestbed
{
public:
    ShopTestbed();
    ~ShopTestbed();
    ShopTestbed(const ShopTestbed &) = delete;
    ShopTestbed &operator=(const ShopTestbed &) = delete;

    // Edit before start(); written to the folder on each start.
    nlohmann::ordered_json catalogue;
    std::int64_t lifetimeSeconds = 600;
    // Off unless a test is about them: the other tests send hundreds of requests in a burst.
    bool rateLimits = false;
    std::string publicBase; // --public-base, empty for none
    // How often the shop ends expired orders and deletes old unpaid ones: often, so that a test
    // that moves the clock sees it soon.
    int tidyIntervalMs = 20;
    // The port to listen on; 0 takes a free one.
    int listenPort = 0;
    // The payment providers, when the shop takes real payments (see PaymentDesk).
    std::shared_ptr<const shop::PaymentDesk> payments;
    // Where the shop keeps its orders: empty for the SQLite file databasePath(), or a PostgreSQL URI.
    std::string database;

    // Opens the database (the same file every time) and serves. A restart is stop(); start().
    void start();
    // Stops serving and closes the database.
    void stop();
    bool isValid() const { return folder.isValid(); }

    std::string base() const { return baseUrl; }
    int port() const { return boundPort; }
    std::string databasePath() const;
    shop::Store &store() { return *openStore; }
    void advanceClock(std::int64_t milliseconds) { clock += milliseconds; }
    std::int64_t now() const { return clock.load(); }

    struct Answer
    {
        int status = 0; // 0: no answer at all
        std::string body;
        std::string contentType;
        std::string location;
        std::map<std::string, std::string> headers; // names in lower case
        nlohmann::json json; // discarded unless the body is JSON
    };
    // target: path and query, values already percent-encoded (see encode()).
    Answer get(const std::string &target) const { return getAt(boundPort, target); }
    Answer post(const std::string &target) const { return postAt(boundPort, target); }
    // The same against any shop on 127.0.0.1, such as a running quillmere-shop.
    static Answer getAt(int port, const std::string &target);
    static Answer postAt(int port, const std::string &target);
    static std::string encode(const std::string &value);
    // Sends one request exactly as written (CRLFs and all, "Connection: close" is added, and
    // "Host: 127.0.0.1:PORT" unless a line gives a Host) from sourceAddress, any address of
    // 127.0.0.0/8, and reads the answer to its end.
    static Answer exchange(int port, const std::string &method, const std::string &target,
        const std::vector<std::string> &headerLines = {}, const std::string &sourceAddress = "127.0.0.1");

    // The client's requests, as it sends them.
    Answer createOrder(const std::string &phone, const std::string &versionId, bool useCoupon = false,
        bool useCoupon2 = false, const std::string &payModel = "1") const;
    Answer lookup(const std::string &phone, const std::string &versionId) const;
    Answer askOrder(const std::string &id) const;
    Answer queryByOrderNumber(const std::string &number) const;
    // What the customer's phone does on the pay page.
    Answer pay(const std::string &number) const;

    // Everything the shop has logged so far.
    std::string log() const;

    // Puts count fresh keys in stock for a version; returns them.
    std::vector<std::string> stockKeys(const std::string &versionId, int count);

private:
    QTemporaryDir folder;
    std::unique_ptr<shop::Store> openStore;
    std::unique_ptr<shop::ShopServer> server;
    std::atomic<std::int64_t> clock;
    std::string baseUrl;
    int boundPort = 0;
    int keySerial = 0;
    mutable std::mutex logLock;
    std::string logText;
};

// Readable QCOMPARE failures for the shop's answers.
namespace QTest {
template <> inline char *toString(const nlohmann::json &value) { return qstrdup(value.dump().c_str()); }
template <> inline char *toString(const std::string &value) { return qstrdup(value.c_str()); }
} // namespace QTest
