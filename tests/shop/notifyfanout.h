#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Stands where a load balancer would, between the payment providers and several shop processes:
// the notify address the providers are given. It passes each notification to every shop it is
// pointed at, all at once (as a provider's retries through a balancer may reach several), and
// answers the provider with the first shop's acceptance, or 502 when no shop answers at all. Held,
// it keeps the notifications and answers 503, so that a test can send them again as it pleases.
class NotifyFanOut
{
public:
    struct Notification
    {
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string contentType;
    };

    NotifyFanOut(); // listens on 127.0.0.1 and a free port
    ~NotifyFanOut();
    NotifyFanOut(const NotifyFanOut &) = delete;
    NotifyFanOut &operator=(const NotifyFanOut &) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(boundPort); }
    void setShops(const std::vector<int> &ports);
    void hold(bool on);
    std::vector<Notification> held() const;
    // Every status a shop answered a passed notification with; 0 where it gave no answer.
    std::vector<int> answers() const;

    // Sends a notification to the shop at port; its status, 0 for none.
    static int deliver(const Notification &notification, int port, std::string *body = nullptr);

private:
    httplib::Server server;
    std::thread thread;
    int boundPort = 0;
    mutable std::mutex lock;
    std::vector<int> shops;
    bool holding = false;
    std::vector<Notification> kept;
    std::vector<int> statuses;
};
