#pragma once

#include "httpserver.h"
#include "ratelimiter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace shop {

class PaymentDesk;

struct ServerSettings
{
    std::string host = "127.0.0.1";
    int port = 8848; // 0: any free port
    // The address the shop names in its answers (discovery, pictures, pay links); empty means
    // http://HOST:PORT as bound. Needed when the shop listens on 0.0.0.0 for phones to reach.
    std::string publicBase;
    // PEM files of the certificate (chain) and its key: with both, the shop serves HTTPS and names
    // itself https://; with neither, HTTP. Read when the server is made.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    std::int64_t orderLifetimeSeconds = 600;
    // How connections are served: see HttpSettings, whose defaults these are.
    int threads = HttpSettings().threads;
    int connectionLimit = HttpSettings().connectionLimit;
    int connectionsPerAddress = HttpSettings().connectionsPerAddress;
    std::size_t memoryPerConnection = HttpSettings().memoryPerConnection;
    int requestTimeoutSeconds = HttpSettings().requestTimeoutSeconds;
    // Requests per client address on the endpoints that search by phone or order number, or write:
    // a customer clicks a few times, a harvester or a flood of orders is slowed to this.
    RateLimit lookupLimit { 10, 30 };
    RateLimit orderLimit { 5, 30 };
    RateLimit numberLookupLimit { 10, 30 };
    RateLimit homePageLimit { 10, 30 };
    // Unpaid orders are deleted this long after their lifetime ended; paid ones are kept.
    std::int64_t unpaidRetentionSeconds = 24 * 3600;
    // How often expired orders are ended and old unpaid ones deleted.
    int tidyIntervalMs = 1000;
    // Milliseconds since the epoch; tests set their own to age orders without waiting. Empty: the
    // system clock at start, advanced by the monotonic clock, so that setting the system clock
    // back cannot make orders young again.
    std::function<std::int64_t()> clock;
    // The payment providers orders are made with and paid through; none: the sandbox's own payments,
    // by the pay page's button.
    std::shared_ptr<const PaymentDesk> payments;
    // Where the shop's one-line events go (payments, errors); standard error if empty.
    std::function<void(const std::string &)> log;
};

// Milliseconds since the epoch by the system clock.
std::int64_t systemMilliseconds();
// Milliseconds since the epoch by the system clock when first called, from then on moved only by
// the monotonic clock: never backwards.
std::int64_t monotonicMilliseconds();

} // namespace shop
