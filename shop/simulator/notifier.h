#pragma once

#include "tradebook.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Client;
}

namespace paysim {

// One notification to the shop, ready to send.
struct Delivery
{
    Provider provider = Provider::Alipay;
    std::string outTradeNo;
    std::string url;
    std::string contentType;
    std::string body;
    // Made anew for each try: WeChat Pay signs the time of sending.
    std::function<std::vector<std::pair<std::string, std::string>>()> headers;
    // Whether the shop's answer counts as received.
    std::function<bool(int status, const std::string &body)> accepts;
};

// Sends notifications from a thread of its own and tries again on a short schedule, as the
// providers do over a day: the first retry after firstRetryMs, each later one twice as long after
// the one before, at most tries tries in all.
class Notifier
{
public:
    // Told of every try; more says whether another try of the same delivery follows.
    using Recorder = std::function<void(const Delivery &, const Attempt &, bool more)>;

    Notifier(int tries, int firstRetryMs, Recorder recorder);
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    void start();
    // Sends at once (after those already due).
    void send(Delivery delivery);
    // Ends a send under way and drops the rest; returns once the thread has ended.
    void stop();

private:
    struct Queued
    {
        std::chrono::steady_clock::time_point due;
        int triesMade = 0;
        Delivery delivery;
    };

    void run();
    Attempt attempt(const Delivery &delivery);

    const int tries;
    const int firstRetryMs;
    const Recorder recorder;
    std::mutex lock;
    std::condition_variable changed;
    std::list<Queued> queue;
    bool stopping = false;
    httplib::Client *sending = nullptr; // under lock, so that stop() can end it
    std::thread worker;
};

} // namespace paysim
