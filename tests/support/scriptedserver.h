#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// A canned HTTP server on 127.0.0.1 for tests: each path answers what the test scripted, and
// every request is recorded (path and query, in arrival order). Unscripted paths answer 404,
// so a request that should not have been made shows up in requests() and fails its caller.
class ScriptedServer
{
public:
    struct Answer
    {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        int delayMs = 0;
        bool drop = false; // send the headers, then close the connection
        bool hang = false; // accept the request and never answer (until the server is destroyed)
        std::map<std::string, std::string> headers; // extra answer headers
    };

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return boundPort; }
    QString host() const; // "127.0.0.1:PORT"
    QString baseUrl() const; // "http://127.0.0.1:PORT"

    void setAnswer(const std::string &path, const Answer &answer);
    // For a path whose answer depends on the query or on what came before: the handler is called
    // on a server thread with the request's target (path and query) and may block to hold the
    // answer back. The last of setAnswer and setHandler for a path wins.
    using Handler = std::function<Answer(const std::string &target)>;
    void setHandler(const std::string &path, Handler handler);
    void setJson(const std::string &path, const std::string &body, int status = 200);
    void setBytes(const std::string &path, const std::string &body, const std::string &contentType);
    // The discovery document pointing at this same server.
    void serveDiscovery();

    QStringList requests() const;
    void clearRequests();
    // Waits (processing Qt events) until at least count requests arrived; false on timeout.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

private:
    std::unique_ptr<httplib::Server> server;
    std::thread worker;
    int boundPort = 0;
    mutable std::mutex lock;
    std::condition_variable released; // wakes hanging answers when the server goes
    bool closing = false;
    std::map<std::string, Answer> answers;
    std::map<std::string, Handler> handlers;
    QStringList received;
};
