// quillmere-shop: the sandbox shop server and its key command. See README.md.

#include "catalogue.h"
#include "paymentdesk.h"
#include "providerhttp.h"
#include "shopserver.h"
#include "store.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const char *const usage = R"(usage:
  quillmere-shop serve [--host HOST] [--port PORT] [--catalogue FILE] [--db FILE|URI]
                       [--order-lifetime SECONDS] [--public-base URL] [--threads N]
                       [--connections N] [--connections-per-address N]
                       [--request-timeout SECONDS] [--rate-limits on|off]
                       [--tls-cert FILE --tls-key FILE] [--payments FILE]
  quillmere-shop add-keys VERSION FILE [--db FILE|URI] [--catalogue FILE]
  quillmere-shop sales [--db FILE|URI] [--since YYYY-MM-DD]

serve      runs the shop (default 127.0.0.1:8848, the demo catalogue, a database in the
           per-user data folder). --db names an SQLite file, or a PostgreSQL database
           as a URI (postgresql://USER:PASSWORD@HOST:PORT/NAME) that several shops
           share. --port 0 picks a free port. --public-base is the address
           named in answers and pay links when that differs from HOST:PORT (for example when
           listening on 0.0.0.0 so that a phone can open the pay page). --threads
           serve all connections in turn (default 2); --connections limits how many
           are open at once (10000), --connections-per-address how many from one
           client address (256); --request-timeout is how long a whole request
           may take to arrive, and how long a kept-alive connection may idle (10).
           --rate-limits off lifts the limits per client address (for load runs).
           --tls-cert and --tls-key (PEM files, both or neither) serve HTTPS instead,
           and the shop then names itself https:// in its answers.
           --payments takes real payments through the providers the JSON FILE
           configures (see README.md); without it, orders are paid with the pay
           page's button (play money).
add-keys   adds one card key per non-empty line of FILE ("-" reads standard input) to
           VERSION of the catalogue.
sales      lists the paid orders as CSV, oldest first: when paid (local time), order number,
           provider (sandbox, alipay or wechatpay), the provider's trade number, version,
           amount, key id (or sold-out, link-only) and "late" for a payment that came after
           its order had ended. Never the keys themselves. --since lists those paid from that
           day on (local time).
)";

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct CommandLine
{
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    std::string option(const std::string &name, const std::string &fallback) const
    {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

CommandLine parse(int argc, char **argv, const std::set<std::string> &known)
{
    CommandLine line;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            line.positional.push_back(arg);
            continue;
        }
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
        line.options[name] = value;
    }
    return line;
}

long long number(const CommandLine &line, const std::string &name, long long fallback, long long low, long long high)
{
    auto it = line.options.find(name);
    if (it == line.options.end())
        return fallback;
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(it->second, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != it->second.size() || value < low || value > high)
        throw UsageError("--" + name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// $XDG_DATA_HOME/quillmere-shop/shop.db, or under ~/.local/share; the folder is made if missing.
std::string defaultDatabase()
{
    std::string data;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        data = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        data = std::string(home) + "/.local/share";
    else
        throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set; name a database with --db");
    std::string folder;
    for (const std::string &part : { data, std::string("/quillmere-shop") }) {
        folder += part;
        // Each level in turn, as mkdir -p would; existing ones are fine.
        for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
            ::mkdir(folder.substr(0, slash).c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
    }
    return folder + "/shop.db";
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

int addKeys(int argc, char **argv)
{
    const auto line = parse(argc, argv, { "db", "catalogue" });
    if (line.positional.size() != 2)
        throw UsageError("add-keys needs a VERSION and a FILE");
    const std::string &versionId = line.positional[0];
    const std::string &file = line.positional[1];

    const auto catalogue = shop::Catalogue::load(line.option("catalogue", shop::demoCataloguePath()));
    const shop::Version *version = catalogue.version(versionId);
    if (!version)
        throw std::runtime_error("the catalogue has no version " + versionId);
    if (!version->cardKeys)
        throw std::runtime_error("version " + versionId + " sells a download link, not card keys");

    std::ifstream fileStream;
    if (file != "-") {
        fileStream.open(file);
        if (!fileStream)
            throw std::runtime_error("cannot read " + file);
    }
    std::istream &in = file == "-" ? std::cin : fileStream;

    // Lines are reported by number only: they are secrets.
    std::vector<std::string> keys;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        const std::string key = trimmed(text);
        if (key.empty())
            continue;
        if (key.size() > 1000 || !shop::isUtf8(key)) {
            std::cerr << "line " << number << " skipped: longer than 1000 bytes or not UTF-8\n";
            continue;
        }
        keys.push_back(key);
    }

    shop::Store store(line.option("db", defaultDatabase()));
    const int added = store.addKeys(versionId, keys, shop::systemMilliseconds());
    std::cout << "added " << added << " card keys to version " << versionId << " (" << store.unsoldKeys(versionId)
              << " unsold)";
    if (std::size_t(added) < keys.size())
        std::cout << "; " << keys.size() - std::size_t(added) << " already there";
    std::cout << std::endl;
    return 0;
}

// Local midnight of a YYYY-MM-DD day, in milliseconds since the epoch.
std::int64_t startOfDay(const std::string &day)
{
    std::tm local {};
    const char *end = ::strptime(day.c_str(), "%Y-%m-%d", &local);
    if (!end || *end != '\0' || day.size() != 10)
        throw UsageError("--since must be a day as YYYY-MM-DD");
    local.tm_isdst = -1;
    return std::int64_t(std::mktime(&local)) * 1000;
}

// A CSV field (RFC 4180): quoted when it holds a separator, a quote or a line break.
std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

int sales(int argc, char **argv)
{
    const auto line = parse(argc, argv, { "db", "since" });
    if (!line.positional.empty())
        throw UsageError("sales takes no argument " + line.positional.front());
    const std::int64_t since = line.options.count("since") ? startOfDay(line.option("since", "")) : 0;
    shop::Store store(line.option("db", defaultDatabase()));
    std::cout << "paid_at,order_number,provider,provider_trade_no,version,amount,key_id,late\n";
    for (const shop::Order &order : store.paidSince(since)) {
        const std::time_t seconds = order.paidAt / 1000;
        std::tm local {};
        localtime_r(&seconds, &local);
        char paidAt[32];
        std::strftime(paidAt, sizeof paidAt, "%Y-%m-%d %H:%M:%S", &local);
        char amount[32];
        std::snprintf(amount, sizeof amount, "%lld.%02lld", (long long)(order.amount / 100),
            (long long)(order.amount % 100));
        const std::string key = order.cardKeyId == shop::soldOutKeyId ? "sold-out"
            : order.cardKeyId == shop::linkOnlyKeyId                  ? "link-only"
                                                                      : std::to_string(order.cardKeyId);
        std::cout << paidAt << ',' << csvField(order.number) << ',' << (order.provider.empty() ? "sandbox" : order.provider)
                  << ',' << csvField(order.providerTradeNo) << ',' << csvField(order.versionId) << ',' << amount << ','
                  << key << ',' << (order.paidLate ? "late" : "") << '\n';
    }
    std::cout.flush();
    return 0;
}

int serve(int argc, char **argv)
{
    const auto line = parse(argc, argv,
        { "host", "port", "catalogue", "db", "order-lifetime", "public-base", "threads", "connections",
            "connections-per-address", "request-timeout", "rate-limits", "tls-cert", "tls-key", "payments" });
    if (!line.positional.empty())
        throw UsageError("serve takes no argument " + line.positional.front());

    shop::ServerSettings settings;
    settings.host = line.option("host", settings.host);
    settings.port = int(number(line, "port", settings.port, 0, 65535));
    settings.orderLifetimeSeconds
        = number(line, "order-lifetime", settings.orderLifetimeSeconds, 1, 10LL * 365 * 24 * 3600);
    settings.threads = int(number(line, "threads", settings.threads, 1, 64));
    settings.connectionLimit = int(number(line, "connections", settings.connectionLimit, 1, 1000000));
    settings.connectionsPerAddress
        = int(number(line, "connections-per-address", settings.connectionsPerAddress, 1, 1000000));
    settings.requestTimeoutSeconds = int(number(line, "request-timeout", settings.requestTimeoutSeconds, 1, 3600));
    const std::string rateLimits = line.option("rate-limits", "on");
    if (rateLimits == "off")
        settings.lookupLimit = settings.orderLimit = settings.numberLookupLimit = shop::RateLimit {};
    else if (rateLimits != "on")
        throw UsageError("--rate-limits must be on or off");
    settings.tlsCertificateFile = line.option("tls-cert", "");
    settings.tlsKeyFile = line.option("tls-key", "");
    if (line.options.count("tls-cert") != line.options.count("tls-key"))
        throw UsageError("--tls-cert and --tls-key go together");
    if ((line.options.count("tls-cert") && settings.tlsCertificateFile.empty())
        || (line.options.count("tls-key") && settings.tlsKeyFile.empty()))
        throw UsageError("--tls-cert and --tls-key need a file name");
    settings.publicBase = line.option("public-base", "");
    if (!settings.publicBase.empty() && settings.publicBase.rfind("http://", 0) != 0
        && settings.publicBase.rfind("https://", 0) != 0)
        throw UsageError("--public-base must start with http:// or https://");

    if (line.options.count("payments")) {
        // Refused whole, naming the file and the field, before anything listens.
        settings.payments = std::make_shared<const shop::PaymentDesk>(
            shop::payments::PaymentsConfig::load(line.option("payments", "")),
            std::make_shared<const shop::payments::ProviderHttp>());
    }

    const std::string cataloguePath = line.option("catalogue", shop::demoCataloguePath());
    const std::string databasePath = line.options.count("db") ? line.option("db", "") : defaultDatabase();
    // Signals are taken by one thread with sigwait, so that stopping runs as ordinary code;
    // the mask is set before any other thread exists (the store starts one), so every thread
    // inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1); // our own wake-up when the server ends by itself
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto catalogue = shop::Catalogue::load(cataloguePath);
    shop::Store store(databasePath);
    const int seeded = shop::seedDemoKeys(catalogue, store, shop::systemMilliseconds());

    // Every open connection is a file descriptor: take all the system allows this process.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    shop::ShopServer server(std::move(catalogue), store, settings);
    const int port = server.bind();

    std::clog << "catalogue " << cataloguePath << "\n"
              << "database " << shop::describeDatabase(databasePath) << "\n";
    if (seeded > 0)
        std::clog << "added " << seeded << " demo card keys to the new database\n";
    std::clog << "answers name " << server.baseUrl() << std::endl;

    const std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
    const char *scheme = settings.tlsCertificateFile.empty() ? "http" : "https";
    std::cout << "listening on " << scheme << "://" << host << ":" << port << std::endl;

    std::thread waiter([&server, &stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (signal != SIGUSR1) {
            std::clog << "stopping" << std::endl;
            server.stop();
        }
    });
    server.run();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "serve")
            return serve(argc, argv);
        if (command == "add-keys")
            return addKeys(argc, argv);
        if (command == "sales")
            return sales(argc, argv);
        if (command == "help" || command == "--help" || command == "-h") {
            std::cout << usage;
            return 0;
        }
        throw UsageError(command.empty() ? "no command given" : "unknown command " + command);
    } catch (const UsageError &e) {
        std::cerr << "quillmere-shop: " << e.what() << "\n\n" << usage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "quillmere-shop: " << e.what() << std::endl;
        return 1;
    }
}
