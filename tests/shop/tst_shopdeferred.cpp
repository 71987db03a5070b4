#include "httpserver.h"

#include <QtTest>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// What a handler gets and gives: a posted body, whole, as the provider's notifications need it; and
// answers that wait on someone else (a payment provider), deferred to workers of their own, so that
// the threads that serve every connection stay free, and stopping the server ends them.
class TestShopDeferred : public QObject
{
    Q_OBJECT

private slots:
    void postedBodyReachesTheHandler_data();
    void postedBodyReachesTheHandler();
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
            } else if (request.target == "/echo") {
                response.body = request.method + " " + std::to_string(request.body.size()) + " " + request.body;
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

void TestShopDeferred::postedBodyReachesTheHandler_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    QTest::newRow("form") << head + "Content-Length: 11\r\n\r\na=1&b=%20&c" << QByteArray("POST 11 a=1&b=%20&c");
    QTest::newRow("chunked") << head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"
                             << QByteArray("POST 7 {\"a\":1}");
    QTest::newRow("none") << head + "\r\n" << QByteArray("POST 0 ");
}

void TestShopDeferred::postedBodyReachesTheHandler()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    Gate gate;
    Server server(gate);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(server.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    QCOMPARE(::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    QByteArray received;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, int(got));
    ::close(fd);
    QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());
    QVERIFY2(received.endsWith("\r\n\r\n" + answer), received.constData());
}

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
