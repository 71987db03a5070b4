// quillmere-paysim: Alipay and WeChat Pay as the shop meets them, on loopback, for the demo and the tests.

#include "simulator.h"

#include <csignal>
#include <iostream>
#include <map>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

const char *const usage = R"(usage:
  quillmere-paysim --dir DIR [--host HOST] [--port PORT] [--notify-base URL]
                   [--notify-tries N] [--notify-retry-ms MS] [--stop-with-parent yes]

Serves Alipay's gateway (/gateway.do), WeChat Pay's APIv3 (/v3/...), pages that pay a trade
in a browser (/scan/...), a list of trades (/) and controls for tests (/control/...),
on HOST:PORT (default 127.0.0.1:8849; --port 0 picks a free port).

DIR holds the keys and ids of both sides, made on the first start and reused after, and
payments.json, the shop's side of them, rewritten on each start with the address served.
--notify-base is the shop's own address written there (default: the one written before,
or http://127.0.0.1:8848).

A paid trade's notification is tried --notify-tries times (default 8), the first retry
--notify-retry-ms after the first try (default 1000), each later one twice as long after.

--stop-with-parent yes stops it when the process that started it ends, as a test's
peer should even when the test dies.
)";

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::map<std::string, std::string> parse(int argc, char **argv)
{
    static const std::set<std::string> known { "dir", "host", "port", "notify-base", "notify-tries", "notify-retry-ms",
        "stop-with-parent" };
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            throw UsageError("");
        if (arg.rfind("--", 0) != 0)
            throw UsageError("unexpected argument " + arg);
        std::string name = arg.substr(2);
        std::string value;
        const auto equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            throw UsageError("--" + name + " needs a value");
        }
        if (!known.count(name))
            throw UsageError("unknown option --" + name);
        options[name] = value;
    }
    return options;
}

int number(const std::map<std::string, std::string> &options, const std::string &name, int fallback, int low, int high)
{
    const auto it = options.find(name);
    if (it == options.end())
        return fallback;
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(it->second, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != it->second.size() || value < low || value > high)
        throw UsageError("--" + name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
    return int(value);
}

int run(int argc, char **argv)
{
    const auto options = parse(argc, argv);
    paysim::Settings settings;
    if (!options.count("dir") || options.at("dir").empty())
        throw UsageError("--dir is required");
    settings.folder = options.at("dir");
    if (options.count("host"))
        settings.host = options.at("host");
    settings.port = number(options, "port", settings.port, 0, 65535);
    settings.notifyTries = number(options, "notify-tries", settings.notifyTries, 1, 100);
    settings.notifyRetryMs = number(options, "notify-retry-ms", settings.notifyRetryMs, 1, 3600 * 1000);
    if (options.count("notify-base")) {
        settings.notifyBase = options.at("notify-base");
        if (settings.notifyBase.rfind("http://", 0) != 0 && settings.notifyBase.rfind("https://", 0) != 0)
            throw UsageError("--notify-base must start with http:// or https://");
        while (settings.notifyBase.size() > 8 && settings.notifyBase.back() == '/')
            settings.notifyBase.pop_back();
    }
    const std::string stopWithParent = options.count("stop-with-parent") ? options.at("stop-with-parent") : "no";
    if (stopWithParent != "yes" && stopWithParent != "no")
        throw UsageError("--stop-with-parent must be yes or no");
    const bool withParent = stopWithParent == "yes";

    // The stop signals are taken by sigwait below, so that stopping runs as ordinary code; the mask
    // is set before any thread exists, so that every thread inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (withParent) {
        const pid_t parent = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that ended while the request was being made sends no signal.
        if (::getppid() != parent)
            return 0;
    }

    paysim::Simulator simulator(settings);
    simulator.start();
    std::cout << "paysim listening on " << simulator.base() << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::clog << "stopping" << std::endl;
    simulator.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &e) {
        if (*e.what() == '\0') {
            std::cout << usage;
            return 0;
        }
        std::cerr << "quillmere-paysim: " << e.what() << "\n\n" << usage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "quillmere-paysim: " << e.what() << std::endl;
        return 1;
    }
}
