#include "notifyfanout.h"

#include <chrono>

NotifyFanOut::NotifyFanOut()
{
    server.Post(R"(/notify/(alipay|wechatpay))", [this](const httplib::Request &request, httplib::Response &response) {
        Notification notification;
        notification.path = request.path;
        notification.body = request.body;
        notification.contentType = request.get_header_value("Content-Type");
        for (const auto &[name, value] : request.headers)
            if (name.rfind("Wechatpay-", 0) == 0)
                notification.headers.emplace(name, value);
        std::vector<int> targets;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (holding) {
                kept.push_back(notification);
                response.status = 503;
                return;
            }
            targets = shops;
        }
        std::vector<int> answered(targets.size());
        std::vector<std::string> bodies(targets.size());
        std::vector<std::thread> sending;
        for (std::size_t i = 0; i < targets.size(); ++i)
            sending.emplace_back([&, i] { answered[i] = deliver(notification, targets[i], &bodies[i]); });
        for (auto &t : sending)
            t.join();
        {
            std::lock_guard<std::mutex> guard(lock);
            statuses.insert(statuses.end(), answered.begin(), answered.end());
        }
        response.status = 502;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (answered[i] != 0 && (response.status == 502 || (answered[i] < 300 && response.status >= 300))) {
                response.status = answered[i];
                response.set_content(bodies[i], "text/plain");
            }
        }
    });
    boundPort = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Stopping a server that has not begun to listen would leave it listening for good.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

NotifyFanOut::~NotifyFanOut()
{
    server.stop();
    thread.join();
}

void NotifyFanOut::setShops(const std::vector<int> &ports)
{
    std::lock_guard<std::mutex> guard(lock);
    shops = ports;
}

void NotifyFanOut::hold(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    holding = on;
}

std::vector<NotifyFanOut::Notification> NotifyFanOut::held() const
{
    std::lock_guard<std::mutex> guard(lock);
    return kept;
}

std::vector<int> NotifyFanOut::answers() const
{
    std::lock_guard<std::mutex> guard(lock);
    return statuses;
}

int NotifyFanOut::deliver(const Notification &notification, int port, std::string *body)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    const auto result
        = client.Post(notification.path, notification.headers, notification.body, notification.contentType);
    if (!result)
        return 0;
    if (body)
        *body = result->body;
    return result->status;
}
