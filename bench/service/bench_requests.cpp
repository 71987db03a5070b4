// Blocking GETs against a loopback server: requests per second, and whether resident memory grows
// over 10,000 requests (the per-request manager and reply must be released).
#include "scriptedserver.h"
#include "shopclient.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QThread>
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmRSS:" && status >> value)
            return value;
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

ScriptedServer *server = nullptr;

void runRequests(benchmark::State &state, const QString &url)
{
    const long before = residentKiB();
    for (auto _ : state) {
        const int status = getJson(url, [](const QJsonDocument &doc) { return doc.object().value("status").toInt(); });
        benchmark::DoNotOptimize(status);
        // The scripted server records every request; keep its log from counting as our growth.
        server->clearRequests();
    }
    state.counters["rss_growth_KiB"] = double(residentKiB() - before);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetJsonOnGuiThread(benchmark::State &state)
{
    runRequests(state, server->baseUrl() + "/public/askOrder.json?id=1");
}

// Workers call from threads without an event loop of their own.
void BM_GetJsonOnWorkerThread(benchmark::State &state)
{
    QThread *worker = QThread::create([&state] { runRequests(state, server->baseUrl() + "/public/askOrder.json?id=1"); });
    worker->start();
    worker->wait();
    delete worker;
}

} // namespace

BENCHMARK(BM_GetJsonOnGuiThread)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetJsonOnWorkerThread)->Iterations(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ScriptedServer shop;
    shop.setJson("/public/askOrder.json", R"({"effective":true,"status":0,"orderId":"Q1"})");
    server = &shop;
    // The Qt debug log of every request would dominate the timing.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
