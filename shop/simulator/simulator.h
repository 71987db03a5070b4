#pragma once

#include "alipaygateway.h"
#include "cashier.h"
#include "kit.h"
#include "notifier.h"
#include "scanpages.h"
#include "tradebook.h"
#include "wechatpaygateway.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace paysim {

struct Settings
{
    std::string folder;
    std::string host = "127.0.0.1";
    int port = 8849;
    std::string notifyBase; // empty: the one in payments.json, or the default
    int notifyTries = 8;
    int notifyRetryMs = 1000;
};

// Both providers on one HTTP server: Alipay's /gateway.do, WeChat Pay's /v3/…, the scan pages and
// the controls tests use to make a provider slow, silent or forgetful.
class Simulator
{
public:
    // Opens the kit in settings.folder; throws if it cannot be used.
    explicit Simulator(Settings settings);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Binds, rewrites payments.json with the bound port and serves from a thread of its own;
    // returns the port. Throws if the address cannot be bound.
    int start();
    // Ends every request and connection, the server and the notifications; returns once every
    // thread has ended.
    void stop();
    std::string base() const { return baseUrl; }

private:
    void route();
    void routeControls();
    // Holds a gateway request as long as the controls say; false if the simulator stops meanwhile.
    bool hold();
    // Shuts the connections clients keep open to the stopped server, which the HTTP library
    // would otherwise wait on for its keep-alive time.
    void dropConnections() const;

    Settings settings;
    Kit kit;
    TradeBook book;
    AlipayGateway alipay;
    WechatpayGateway wechatpay;
    Notifier notifier;
    Cashier cashier;
    ScanPages pages;
    httplib::Server server;
    std::thread listener;
    std::string baseUrl;
    int port = 0;

    std::mutex gateLock;
    std::condition_variable gateChanged;
    int delayMs = 0;
    bool hanging = false;
    bool stopping = false;
    bool stopped = false;
};

} // namespace paysim
