/*
 * Runs an httplib server on its own thread and answers GET requests from two tables keyed by path,
 * one of fixed answers and one of handlers. The test thread fills the tables and reads the request
 * record while server threads use them, so one mutex guards them all. Answers can also be delayed,
 * cut off or held back until the destructor releases them.
 */
#include "scriptedserver.h"

#include <QTest>
#include <httplib.h>

#include <chrono>

ScriptedServer::ScriptedServer()
    : server(std::make_unique<httplib::Server>())
{
    server->Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
        Answer answer;
        bool scripted = false;
        Handler handler;
        {
            // Held only to record the request and copy the script. Handlers and delays run after
            // it is released, so a blocking handler does not stop other requests or the test's own
            // calls.
            std::lock_guard<std::mutex> guard(lock);
            received << QString::fromStdString(req.target);
            auto it = answers.find(req.path);
            if (it != answers.end()) {
                answer = it->second;
                scripted = true;
            }
            auto byHandler = handlers.find(req.path);
            if (byHandler != handlers.end())
                handler = byHandler->second;
        }
        if (handler) {
            answer = handler(req.target);
            scripted = true;
        }
        if (!scripted) {
            res.status = 404;
            res.set_content("{\"error\":\"not scripted\"}", "application/json");
            return;
        }
        if (answer.hang) {
            std::unique_lock<std::mutex> guard(lock);
            // Checking closing under the lock covers spurious wakeups and a notification sent
            // before this wait began.
            released.wait(guard, [this] { return closing; });
            res.status = 503;
            return;
        }
        if (answer.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        res.status = answer.status;
        for (const auto &header : answer.headers)
            res.set_header(header.first, header.second);
        if (answer.drop) {
            // Announces 1024 bytes more than the body holds and then supplies none: a 10-byte body
            // is announced as 1034. The provider's false ends the transfer, so the client sees an
            // incomplete answer.
            res.set_content_provider(answer.body.size() + 1024, answer.contentType,
                [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        if (answer.status >= 300 && answer.status < 400)
            res.set_header("Location", "/elsewhere");
        res.set_content(answer.body, answer.contentType.c_str());
    });
    boundPort = server->bind_to_any_port("127.0.0.1");
    // The socket already listens after bind, so early connections wait in the backlog.
    worker = std::thread([this] { server->listen_after_bind(); });
    // stop() only reaches a server that already runs its accept loop.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Must be set before the notification and before the join. A request still hanging would
        // keep its server thread busy, and the worker could not finish.
        closing = true;
    }
    released.notify_all();
    server->stop();
    if (worker.joinable())
        worker.join();
}

QString ScriptedServer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(boundPort);
}

QString ScriptedServer::baseUrl() const
{
    return QStringLiteral("http://") + host();
}

void ScriptedServer::setAnswer(const std::string &path, const Answer &answer)
{
    std::lock_guard<std::mutex> guard(lock);
    // A path lives in one table at a time, which is how the latest call wins.
    handlers.erase(path);
    answers[path] = answer;
}

void ScriptedServer::setHandler(const std::string &path, Handler handler)
{
    std::lock_guard<std::mutex> guard(lock);
    answers.erase(path);
    handlers[path] = std::move(handler);
}

void ScriptedServer::setJson(const std::string &path, const std::string &body, int status)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    setAnswer(path, answer);
}

void ScriptedServer::setBytes(const std::string &path, const std::string &body, const std::string &contentType)
{
    Answer answer;
    answer.body = body;
    answer.contentType = contentType;
    setAnswer(path, answer);
}

void ScriptedServer::serveDiscovery()
{
    setJson("/exe/domain2025.json", "{\"exe\":\"" + baseUrl().toStdString() + "\"}");
}

QStringList ScriptedServer::requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void ScriptedServer::clearRequests()
{
    std::lock_guard<std::mutex> guard(lock);
    received.clear();
}

bool ScriptedServer::waitForRequests(int count, int timeoutMs) const
{
    // Polls every 10 ms. qWait() keeps the event loop running, so a client living on the calling
    // thread can send its requests meanwhile. The count starts from the last clearRequests().
    QDeadlineTimer deadline(timeoutMs);
    while (requests().size() < count) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}
