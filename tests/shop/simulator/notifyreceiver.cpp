#include "notifyreceiver.h"

#include <httplib.h>

#include <QByteArray>

#include <chrono>

NotifyReceiver::NotifyReceiver()
    : server(std::make_unique<httplib::Server>())
{
    server->Post(R"(/.*)", [this](const httplib::Request &request, httplib::Response &response) {
        Received kept;
        kept.method = request.method;
        kept.body = request.body;
        for (const auto &[name, value] : request.headers)
            kept.headers[QByteArray::fromStdString(name).toLower().toStdString()] = value;
        Reply reply;
        {
            std::lock_guard<std::mutex> guard(lock);
            Script &script = scripts[request.path];
            if (script.replies.empty()) {
                reply = script.otherwise;
            } else {
                reply = script.replies.front();
                script.replies.pop_front();
            }
            requests[request.path].push_back(kept);
            arrived.notify_all();
        }
        response.status = reply.status;
        response.set_content(reply.body, "text/plain");
    });
    port = server->bind_to_any_port("127.0.0.1");
    if (port > 0) {
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

NotifyReceiver::~NotifyReceiver()
{
    if (thread.joinable()) {
        server->stop();
        thread.join();
    }
}

std::string NotifyReceiver::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

void NotifyReceiver::script(const std::string &path, std::vector<Reply> replies, Reply otherwise)
{
    std::lock_guard<std::mutex> guard(lock);
    Script &script = scripts[path];
    script.replies.assign(replies.begin(), replies.end());
    script.otherwise = otherwise;
}

bool NotifyReceiver::waitFor(const std::string &path, std::size_t count, int withinMs)
{
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::milliseconds(withinMs), [&] { return requests[path].size() >= count; });
}

std::vector<NotifyReceiver::Received> NotifyReceiver::received(const std::string &path) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = requests.find(path);
    return it == requests.end() ? std::vector<Received>() : it->second;
}
