// notifyload: payment notifications posted to a running shop as fast as it takes them. Each order of
// a file written by `shopload --make-orders` gets one notification of its payment, Alipay's or WeChat
// Pay's after the order's pay model, signed with the providers' keys from the simulator's folder;
// all are signed before the clock starts. Then, with --repeat, the same notifications once more, as
// a provider repeats a delivery whose answer it missed: each order is paid already. Reports the
// notifications the shop accepted per second and their latency. See README.md.
//
//   notifyload --port PORT --kit DIR --orders FILE [--connections N] [--repeat yes|no]
//
// N threads each keep one connection alive and take the next notification in turn.

#include "notificationsigner.h"
#include "postconnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    int port = 0;
    std::string kit;
    std::string orders;
    int connections = 8;
    bool repeat = true;
};

struct Notification
{
    std::string request; // the whole HTTP request
    bool wechatpay = false;
};

struct Outcome
{
    int status = 0; // 0: no answer
    bool accepted = false;
    double ms = 0;
};

// What each provider takes as received: Alipay "success", WeChat Pay a 200 or 204.
Outcome outcomeOf(const PostConnection::Answer &answer, bool wechatpay)
{
    Outcome outcome;
    outcome.status = answer.status;
    outcome.ms = answer.ms;
    outcome.accepted
        = wechatpay ? answer.status == 200 || answer.status == 204 : answer.status == 200 && answer.body == "success";
    return outcome;
}

// "39.90" as cents.
long long cents(const std::string &yuan)
{
    const auto dot = yuan.find('.');
    const long long whole = std::atoll(yuan.substr(0, dot).c_str());
    std::string fraction = dot == std::string::npos ? "" : yuan.substr(dot + 1);
    fraction.resize(2, '0');
    return whole * 100 + std::atoll(fraction.c_str());
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// Posts every notification once over the connections; returns whether the shop accepted them all.
bool postAll(const char *name, const std::vector<Notification> &notifications, const Options &options)
{
    std::vector<Outcome> outcomes(notifications.size());
    std::atomic<std::size_t> next { 0 };
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < options.connections; ++t) {
        threads.emplace_back([&] {
            PostConnection connection(options.port);
            for (std::size_t i; (i = next++) < notifications.size();)
                outcomes[i] = outcomeOf(connection.exchange(notifications[i].request), notifications[i].wechatpay);
        });
    }
    for (auto &thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    long accepted[2] = {};
    long refused = 0;
    long unanswered = 0;
    std::vector<double> latency;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].status == 0)
            ++unanswered;
        else if (outcomes[i].accepted)
            ++accepted[notifications[i].wechatpay];
        else
            ++refused;
        if (outcomes[i].status != 0)
            latency.push_back(outcomes[i].ms);
    }
    std::printf("%-7s %7zu %9ld %9ld %8ld %11ld %8.2f %12.1f %9.2f %9.2f %9.2f\n", name, notifications.size(),
        accepted[0], accepted[1], refused, unanswered, seconds, double(accepted[0] + accepted[1]) / seconds,
        percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0));
    return refused == 0 && unanswered == 0;
}

void usage()
{
    std::fprintf(stderr, "usage: notifyload --port PORT --kit DIR --orders FILE [--connections N] [--repeat yes|no]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port")
            options.port = std::atoi(value.c_str());
        else if (name == "--kit")
            options.kit = value;
        else if (name == "--orders")
            options.orders = value;
        else if (name == "--connections")
            options.connections = std::atoi(value.c_str());
        else if (name == "--repeat" && (value == "yes" || value == "no"))
            options.repeat = value == "yes";
        else
            usage();
    }
    if (argc % 2 == 0 || options.port <= 0 || options.kit.empty() || options.orders.empty() || options.connections < 1)
        usage();

    std::vector<Notification> notifications;
    try {
        const auto signer = NotificationSigner::fromSimulatorKit(options.kit);
        std::ifstream orders(options.orders);
        std::string line;
        const std::int64_t now = std::time(nullptr);
        const std::string host = "Host: 127.0.0.1:" + std::to_string(options.port) + "\r\n";
        while (std::getline(orders, line)) {
            std::istringstream words(line);
            std::string id, number, payModel, amount;
            if (!(words >> id >> number >> payModel >> amount))
                continue;
            const std::int64_t serial = std::int64_t(notifications.size()) + 1;
            Notification notification;
            notification.wechatpay = payModel == "2";
            const auto posted = notification.wechatpay ? signer.wechatpayPaid(number, cents(amount), serial, now)
                                                       : signer.alipayPaid(number, cents(amount), serial);
            notification.request = "POST " + posted.path + " HTTP/1.1\r\n" + host;
            for (const auto &[name, value] : posted.headers)
                notification.request += name + ": " + value + "\r\n";
            notification.request += "Content-Length: " + std::to_string(posted.body.size()) + "\r\n\r\n" + posted.body;
            notifications.push_back(std::move(notification));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "notifyload: %s\n", e.what());
        return 2;
    }
    if (notifications.empty()) {
        std::fprintf(stderr, "notifyload: no orders in %s\n", options.orders.c_str());
        return 2;
    }

    std::printf("%zu notifications (one per order), %d connections\n", notifications.size(), options.connections);
    std::printf("%-7s %7s %9s %9s %8s %11s %8s %12s %9s %9s %9s\n", "round", "posted", "alipay ok", "wechat ok",
        "refused", "unanswered", "seconds", "accepted/s", "p50 ms", "p99 ms", "max ms");
    bool allAccepted = postAll("first", notifications, options);
    if (options.repeat)
        allAccepted = postAll("repeat", notifications, options) && allAccepted;
    std::printf("every notification accepted: %s\n", allAccepted ? "yes" : "NO");
    return allAccepted ? 0 : 1;
}
