#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// The shop's notification address as a test plays it: an HTTP server on 127.0.0.1 that keeps
// what reaches each path and answers as scripted for that path.
class NotifyReceiver
{
public:
    struct Received
    {
        std::string method;
        std::string body;
        std::map<std::string, std::string> headers; // names in lower case
    };
    struct Reply
    {
        int status = 200;
        std::string body;
    };

    NotifyReceiver();
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver &) = delete;
    NotifyReceiver &operator=(const NotifyReceiver &) = delete;

    bool isRunning() const { return port > 0; }
    std::string url(const std::string &path) const;
    // The answers to the requests at path, in turn; after them, otherwise. Unscripted paths answer
    // 200 "success", which both providers take as received.
    void script(const std::string &path, std::vector<Reply> replies, Reply otherwise);
    // Waits until count requests have reached path; false if they do not within withinMs.
    bool waitFor(const std::string &path, std::size_t count, int withinMs);
    std::vector<Received> received(const std::string &path) const;

private:
    struct Script
    {
        std::deque<Reply> replies;
        Reply otherwise { 200, "success" };
    };

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::map<std::string, std::vector<Received>> requests;
    std::map<std::string, Script> scripts;
};
