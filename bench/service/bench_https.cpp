// The cost of HTTPS beside plain HTTP on loopback: the client's own blocking GET (a new manager, so
// a new connection and, over HTTPS, a full handshake for every request), and one manager reusing its
// keep-alive connection the way Qt does. The server is cpp-httplib in this process, with a
// certificate from an authority made at start with the openssl command.
#include "shopclient.h"
#include "testauthority.h"
#include "transportsecurity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace {

const char answer[] = R"({"effective":true,"status":0,"orderId":"Q1"})";

// One server of either kind, answering every GET with the same small JSON document, keeping
// connections open for as long as the client wants.
class LoopbackServer
{
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server, const char *scheme)
        : server(std::move(server))
    {
        this->server->set_keep_alive_max_count(1000000);
        // Without it the TLS server's small writes after the handshake (session tickets, then the
        // answer) wait for the client's delayed acknowledgement: 40 ms that are the server's, not ours.
        this->server->set_tcp_nodelay(true);
        this->server->Get(".*", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(answer, "application/json");
        });
        const int port = this->server->bind_to_any_port("127.0.0.1");
        base = QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port);
        worker = std::thread([this] { this->server->listen_after_bind(); });
        while (!this->server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer()
    {
        server->stop();
        worker.join();
    }
    QString url() const { return base + QStringLiteral("/public/askOrder.json?id=1"); }

private:
    std::unique_ptr<httplib::Server> server;
    std::thread worker;
    QString base;
};

LoopbackServer *plain = nullptr;
LoopbackServer *secure = nullptr;

LoopbackServer *serverFor(const benchmark::State &state)
{
    return state.range(0) ? secure : plain;
}

int statusOf(const QJsonDocument &doc)
{
    return doc.object().value("status").toInt();
}

// What the client does: getJson, a new manager and connection per request.
void BM_GetJson(benchmark::State &state)
{
    const QString url = serverFor(state)->url();
    for (auto _ : state)
        benchmark::DoNotOptimize(getJson(url, statusOf));
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) ? "https" : "http");
}

QByteArray getWith(QNetworkAccessManager &manager, const QString &url)
{
    QNetworkRequest request{QUrl(url)};
    useClientTls(request);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (reply->error() != QNetworkReply::NoError)
        std::fprintf(stderr, "request failed: %s\n", qPrintable(reply->errorString()));
    return reply->readAll();
}

// One manager for every request: its first request opens the connection (and shakes hands), the
// rest reuse it. The first request's time is reported apart.
void BM_ReusedConnection(benchmark::State &state)
{
    const QString url = serverFor(state)->url();
    QNetworkAccessManager manager;
    QElapsedTimer first;
    first.start();
    getWith(manager, url);
    state.counters["first_request_us"] = double(first.nsecsElapsed()) / 1000.0;
    for (auto _ : state)
        benchmark::DoNotOptimize(getWith(manager, url));
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) ? "https" : "http");
}

} // namespace

// Rates by the wall clock: the requests wait on the server, which runs on threads of its own.
BENCHMARK(BM_GetJson)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReusedConnection)->Arg(0)->Arg(1)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestAuthority authority;
    const TestAuthority::Issued served = authority.issue(QStringLiteral("IP:127.0.0.1"));
    if (served.certificate.isEmpty()) {
        std::fprintf(stderr, "no test certificate: %s\n", qPrintable(authority.error()));
        return 1;
    }
    qputenv("QUILLMERE_CA_FILE", authority.authorityFile().toUtf8());
    // The Qt debug log of every request would dominate the timing.
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    LoopbackServer http(std::make_unique<httplib::Server>(), "http");
    LoopbackServer https(std::make_unique<httplib::SSLServer>(served.certificate.toLocal8Bit().constData(),
                                                              served.key.toLocal8Bit().constData()),
                         "https");
    plain = &http;
    secure = &https;

    // The process's first HTTPS request also starts OpenSSL and reads the trusted authorities; the
    // first plain one sets up the network stack. Each is timed once, before anything else.
    QElapsedTimer clock;
    clock.start();
    getJson(http.url(), statusOf);
    const double firstHttpMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    getJson(https.url(), statusOf);
    const double firstHttpsMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("process's first request: http %.2f ms, https %.2f ms\n", firstHttpMs, firstHttpsMs);
    std::fflush(stdout);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
