#include "httpserver.h"

#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

// Answers that wait on someone else (a payment provider) are deferred to workers of their own: the
// threads that serve every connection stay free, and stopping the server ends them.
class TestShopDeferred : public QObject
{
    Q_OBJECT

private slots:
    void slowAnswerHoldsNoPollingThread();
    void failureInADeferredAnswerIs500();
    void stopEndsWaitingAnswers();
};

namespace {

// Holds deferred answers until opened, and counts those that began.
struct Gate
{
    std::mutex lock;
    std::condition_variable wake;
    bool open = false;
    int entered = 0;

    void pass()
    {
        std::unique_lock<std::mutex> guard(lock);
        ++entered;
        wake.notify_all();
        wake.wait(guard, [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        wake.notify_all();
    }
    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wake.wait_for(guard, std::chrono::seconds(10), [&] { return entered >= count; });
    }
};

// One polling thread, so that a deferred answer which held it would hold every other request.
struct Server
{
    explicit Server(Gate &gate, int deferredThreads = 2)
        : http(settings(deferredThreads), [&gate](const shop::HttpRequest &request, shop::HttpResponse &response) {
            response.contentType = "text/plain";
            if (request.target == "/slow") {
                response.status = 202; // what the handler said before deferring stays, unless changed
                response.later = [&gate](shop::HttpResponse &answer) {
                    gate.pass();
                    answer.status = 200;
                    answer.body = "slow";
                };
            } else if (request.target == "/broken") {
                response.later = [](shop::HttpResponse &) { throw std::runtime_error("provider said no"); };
            } else {
                response.body = "fast";
            }
        })
    {
        port = http.bind();
        http.start();
        runner = std::thread([this] { http.run(); });
    }
    ~Server() { stop(); }
    void stop()
    {
        http.stop();
        if (runner.joinable())
            runner.join();
    }
    static shop::HttpSettings settings(int deferredThreads)
    {
        shop::HttpSettings s;
        s.threads = 1;
        s.deferredThreads = deferredThreads;
        return s;
    }

    shop::HttpServer http;
    int port = 0;
    std::thread runner;
};

std::future<httplib::Result> getLater(int port, const std::string &path)
{
    return std::async(std::launch::async, [port, path] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        return client.Get(path);
    });
}

} // namespace

void TestShopDeferred::slowAnswerHoldsNoPollingThread()
{
    Gate gate;
    Server server(gate);
    auto slow = getLater(server.port, "/slow");
    QVERIFY(gate.waitEntered(1));

    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(10, 0);
    const auto fast = client.Get("/fast");
    QVERIFY(fast);
    QCOMPARE(fast->status, 200);
    QCOMPARE(fast->body, std::string("fast"));
    QCOMPARE(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.release();
    const auto answered = slow.get();
    QVERIFY(answered);
    QCOMPARE(answered->status, 200);
    QCOMPARE(answered->body, std::string("slow"));
    QCOMPARE(answered->get_header_value("Content-Type"), std::string("text/plain"));
}

void TestShopDeferred::failureInADeferredAnswerIs500()
{
    Gate gate;
    Server server(gate);
    httplib::Client client("127.0.0.1", server.port);
    const auto broken = client.Get("/broken");
    QVERIFY(broken);
    QCOMPARE(broken->status, 500);
    QCOMPARE(broken->body, std::string("internal error\n"));
    // The connection serves on.
    QCOMPARE(client.Get("/fast")->body, std::string("fast"));
}

void TestShopDeferred::stopEndsWaitingAnswers()
{
    Gate gate;
    auto server = std::make_unique<Server>(gate, 1);
    auto running = getLater(server->port, "/slow");
    QVERIFY(gate.waitEntered(1));
    auto waiting = getLater(server->port, "/slow");
    // The second request has reached the server when the fast one behind it on the same polling
    // thread is answered.
    httplib::Client client("127.0.0.1", server->port);
    QVERIFY(client.Get("/fast"));

    std::thread stopper([&] { server->stop(); });
    // Stopping waits for the answer under way, and never begins the one that waits.
    QTest::qWait(100);
    gate.release();
    stopper.join();
    server.reset();
    QCOMPARE(gate.entered, 1);
    const auto cut = waiting.get();
    QVERIFY(!cut || cut->status == 503);
    running.get();
}

QTEST_GUILESS_MAIN(TestShopDeferred)
#include "tst_shopdeferred.moc"
