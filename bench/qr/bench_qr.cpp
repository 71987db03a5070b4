// Encodes per second at version 5, level L, for payment links of 60 to 106 bytes: our encoder, libqrencode and
// libqrcodegen in the same run, each with its heap allocations per encode.

#include "qrencoder.h"

#include <benchmark/benchmark.h>
#include <qrcodegen/qrcodegen.h>
#include <qrencode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

// ---- Allocation counting ----

namespace {

std::atomic<uint64_t> allocationCount { 0 };

uint64_t allocations() { return allocationCount.load(std::memory_order_relaxed); }

void countAllocation() { allocationCount.fetch_add(1, std::memory_order_relaxed); }

} // namespace

#if defined(__GLIBC__)
// The C libraries allocate with malloc, so the executable interposes malloc itself; glibc's own entry points do
// the work. operator new goes straight to them too, so each allocation counts once.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}
}

#define QR_BENCH_RAW_MALLOC __libc_malloc
#define QR_BENCH_RAW_FREE __libc_free
#else
#define QR_BENCH_RAW_MALLOC std::malloc
#define QR_BENCH_RAW_FREE std::free
#endif

void *operator new(size_t size)
{
    countAllocation();
    if (void *pointer = QR_BENCH_RAW_MALLOC(size ? size : 1))
        return pointer;
    throw std::bad_alloc();
}

void operator delete(void *pointer) noexcept { QR_BENCH_RAW_FREE(pointer); }

void operator delete(void *pointer, size_t) noexcept { QR_BENCH_RAW_FREE(pointer); }

// ---- Corpus ----

namespace {

constexpr int kVersion = 5;

// Alipay and WeChat Pay links, one of each length from 60 to 106 bytes.
const std::vector<std::string> &payLinks()
{
    static const std::vector<std::string> links = [] {
        const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::mt19937 random(449);
        std::vector<std::string> result;
        for (size_t length = 60; length <= 106; ++length) {
            std::string link = length % 2 ? "weixin://wxpay/bizpayurl?pr=" : "https://qr.alipay.com/bax";
            while (link.size() < length)
                link += alphabet[random() % (sizeof alphabet - 1)];
            result.push_back(link);
        }
        return result;
    }();
    return links;
}

// Runs encode over the corpus in turn and reports encodes per second and allocations per encode.
template <typename Encode> void measure(benchmark::State &state, Encode encode)
{
    const std::vector<std::string> &links = payLinks();
    for (const std::string &link : links)
        if (!encode(link)) {
            state.SkipWithError(("could not encode " + link).c_str());
            return;
        }
    size_t next = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode(links[next]));
        next = next + 1 == links.size() ? 0 : next + 1;
    }
    const uint64_t counted = allocations() - before;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/encode"] = double(counted) / double(state.iterations());
}

void quillmere(benchmark::State &state)
{
    uint8_t modules[qrBufferSize(kVersion)];
    QrSymbol symbol;
    measure(state, [&](const std::string &link) {
        const bool ok = qrEncodeText(&symbol, modules, kVersion, qrEccLow, link.c_str()) == 0;
        benchmark::ClobberMemory();
        return ok;
    });
}

void qrcodegen(benchmark::State &state)
{
    uint8_t temp[qrcodegen_BUFFER_LEN_FOR_VERSION(kVersion)];
    uint8_t code[qrcodegen_BUFFER_LEN_FOR_VERSION(kVersion)];
    measure(state, [&](const std::string &link) {
        const bool ok = qrcodegen_encodeText(
            link.c_str(), temp, code, qrcodegen_Ecc_LOW, kVersion, kVersion, qrcodegen_Mask_AUTO, false);
        benchmark::ClobberMemory();
        return ok;
    });
}

void qrencode(benchmark::State &state)
{
    measure(state, [](const std::string &link) {
        QRcode *code = QRcode_encodeString(link.c_str(), kVersion, QR_ECLEVEL_L, QR_MODE_8, 1);
        const bool ok = code && code->version == kVersion;
        QRcode_free(code);
        return ok;
    });
}

BENCHMARK(quillmere);
BENCHMARK(qrcodegen);
BENCHMARK(qrencode);

// The console table, then how many times faster our encoder runs than each of the others: from the mean of the
// repetitions when there are several, otherwise from the single run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end())
                continue;
            if (run.run_type == Run::RT_Iteration)
                singleRates[run.run_name.function_name] = rate->second.value;
            else if (run.aggregate_name == "mean")
                meanRates[run.run_name.function_name] = rate->second.value;
        }
    }

    void printRatios() const
    {
        const std::map<std::string, double> &rates = meanRates.empty() ? singleRates : meanRates;
        const auto ours = rates.find("quillmere");
        if (ours == rates.end())
            return;
        for (const auto &[name, rate] : rates)
            if (name != ours->first)
                std::printf("quillmere / %s: %.1fx the encodes per second\n", name.c_str(), ours->second / rate);
    }

private:
    std::map<std::string, double> singleRates;
    std::map<std::string, double> meanRates;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
