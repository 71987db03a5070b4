// shopload: N simulated paying customers against a sandbox shop on this machine. Each customer
// orders, then asks for the order's status every 3 s as the client does, half of them on one
// kept-alive connection and half on a new connection per request; a share of them pays through
// the pay page after a few polls, as a phone would. Reports the polls answered, latency
// percentiles per kind of request and the shop's resident memory. See README.md.
//
// For the payment providers' runs (providerrun.sh) it can also make orders and only save them
// (--make-orders), poll orders made before (--poll-ids), and keep creating orders at a steady rate
// beside the pollers (--order-rate), each from an address and for a phone of its own.
//
// One thread, epoll, non-blocking sockets; each customer talks from a loopback address of its
// own (127.1.0.1 onwards), as customers on different networks would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    int port = 0;
    int customers = 1000;
    double durationSeconds = 60;
    double rampSeconds = 10; // customers arrive evenly over this long
    double payShare = 0.5;
    int pollMs = 3000;
    long shopPid = 0; // for its resident memory; 0: not reported
    std::string pollPath; // set: only poll this path (a static file, for comparison), no orders
    std::string makeOrders; // set: customers only order; their orders are written to this file
    std::string pollIds; // set: customers poll the orders in this file, one id at the start of each line
    double orderRate = 0; // orders a second from further addresses, beside the customers
    std::vector<std::string> payModels { "1" }; // customer i orders with payModels[i % size]
};

enum class Kind { Create, Poll, Pay };
const char *const kindNames[] = { "order", "poll", "pay" };

struct Customer;

struct Connection
{
    int fd = -1;
    Customer *customer = nullptr;
    Kind kind = Kind::Poll;
    bool keepAlive = false;
    bool busy = false; // a request is under way
    std::string out;
    std::size_t sent = 0;
    std::string in;
    Clock::time_point started;
};

struct Customer
{
    int index = 0;
    bool keepAlive = false;
    bool payer = false;
    int payAfterPolls = 0;
    bool creator = false; // orders once and is done: the steady stream beside the customers
    std::string payModel;
    std::string id;
    std::string number;
    std::string amount;
    int polls = 0;
    bool paySent = false;
    bool paidSeen = false;
    bool failed = false;
    std::unique_ptr<Connection> main; // order and polls
    std::unique_ptr<Connection> phone; // the pay page
};

struct Stats
{
    std::vector<double> latencyMs[3];
    long sent[3] = {};
    long answered[3] = {}; // a whole answer with the expected status
    long failed[3] = {}; // refused connection, closed without an answer, or another status
    long shopClosedIdle = 0; // kept-alive connections the shop closed between requests
    long paidSeen = 0;
    long rssMaxKb = 0;
    long rssLastKb = 0;
};

Options options;
Stats stats;
int epollFd = -1;
sockaddr_in shopAddress {};

long residentKb(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::string sourceAddress(int index)
{
    return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

void closeConnection(Connection &connection)
{
    if (connection.fd >= 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
        ::close(connection.fd);
    }
    connection.fd = -1;
    connection.busy = false;
    connection.in.clear();
}

bool openConnection(Connection &connection)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress(connection.customer->index).c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
        || (::connect(fd, reinterpret_cast<sockaddr *>(&shopAddress), sizeof shopAddress) != 0
            && errno != EINPROGRESS)) {
        ::close(fd);
        return false;
    }
    epoll_event event {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &connection;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    connection.fd = fd;
    return true;
}

void flush(Connection &connection)
{
    while (connection.sent < connection.out.size()) {
        const ssize_t put = ::send(connection.fd, connection.out.data() + connection.sent,
            connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (put <= 0)
            return; // EAGAIN (or an error that the read side reports)
        connection.sent += std::size_t(put);
    }
}

void fail(Connection &connection)
{
    ++stats.failed[int(connection.kind)];
    closeConnection(connection);
}

// Starts a request on the connection, opening it first if it is not open.
void request(Connection &connection, Kind kind, const std::string &target, const std::string &method = "GET")
{
    connection.kind = kind;
    ++stats.sent[int(kind)];
    if (connection.fd < 0 && !openConnection(connection)) {
        ++stats.failed[int(kind)];
        return;
    }
    const std::string port = std::to_string(options.port);
    connection.out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    if (!connection.keepAlive)
        connection.out += "Connection: close\r\n";
    if (method == "POST")
        connection.out += "Origin: http://127.0.0.1:" + port
            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n";
    connection.out += "\r\n";
    connection.sent = 0;
    connection.in.clear();
    connection.busy = true;
    connection.started = Clock::now();
    flush(connection);
}

// The value of a JSON string field in a flat answer; enough for the shop's own answers.
std::string field(const std::string &json, const std::string &name)
{
    const std::string key = "\"" + name + "\":";
    auto at = json.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    if (json[at] == '"') {
        const auto end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    const auto end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

using Event = std::pair<Clock::time_point, Customer *>;
std::priority_queue<Event, std::vector<Event>, std::greater<Event>> timers;

void schedulePoll(Customer &customer, Clock::time_point from)
{
    timers.push({ from + std::chrono::milliseconds(options.pollMs), &customer });
}

void pollNow(Customer &customer)
{
    const std::string target = options.pollPath.empty() ? "/public/askOrder.json?id=" + customer.id : options.pollPath;
    request(*customer.main, Kind::Poll, target);
}

// A whole answer has arrived on the connection.
void answered(Connection &connection, int status, const std::string &body)
{
    Customer &customer = *connection.customer;
    const Kind kind = connection.kind;
    const auto now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - connection.started).count();
    const int expected = kind == Kind::Pay ? 303 : 200;
    connection.busy = false;
    // A poll of the shop must find its order: "{}" (no such order) would time nothing worth timing.
    const bool found = kind != Kind::Poll || !options.pollPath.empty() || !field(body, "orderId").empty();
    if (status == expected && found) {
        ++stats.answered[int(kind)];
        stats.latencyMs[int(kind)].push_back(ms);
    } else {
        ++stats.failed[int(kind)];
    }
    if (!connection.keepAlive)
        closeConnection(connection);

    switch (kind) {
    case Kind::Create:
        customer.id = field(body, "id");
        customer.number = field(body, "orderId");
        customer.amount = field(body, "amount");
        if (customer.id.empty()) {
            customer.failed = true;
            return;
        }
        if (!customer.creator && options.makeOrders.empty())
            schedulePoll(customer, now);
        break;
    case Kind::Poll:
        ++customer.polls;
        if (field(body, "status") == "1" && !customer.paidSeen) {
            customer.paidSeen = true;
            ++stats.paidSeen;
        }
        if (customer.payer && !customer.paySent && customer.polls >= customer.payAfterPolls) {
            customer.paySent = true;
            request(*customer.phone, Kind::Pay, "/pay/" + customer.number, "POST");
        }
        schedulePoll(customer, now);
        break;
    case Kind::Pay:
        break;
    }
}

// The length of the first whole answer in the buffer, 0 while it is incomplete.
std::size_t wholeAnswer(const std::string &in, int *status, std::string *body)
{
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return 0;
    const auto lengthAt = in.find("Content-Length: ");
    const std::size_t length = lengthAt != std::string::npos && lengthAt < headEnd
        ? std::strtoul(in.c_str() + lengthAt + 16, nullptr, 10)
        : 0;
    if (in.size() < headEnd + 4 + length)
        return 0;
    *status = std::atoi(in.c_str() + in.find(' ') + 1);
    *body = in.substr(headEnd + 4, length);
    return headEnd + 4 + length;
}

// Reads what has arrived; completes the request once its whole answer is in.
void readable(Connection &connection)
{
    char buffer[16384];
    bool closed = false;
    for (;;) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            connection.in.append(buffer, std::size_t(got));
            continue;
        }
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    int status = 0;
    std::string body;
    if (connection.busy) {
        if (const std::size_t used = wholeAnswer(connection.in, &status, &body)) {
            connection.in.erase(0, used);
            answered(connection, status, body);
        }
    }
    if (!closed || connection.fd < 0)
        return;
    // Closed by the shop, in the middle of a request or between two.
    if (connection.busy) {
        fail(connection);
        if (connection.kind == Kind::Poll)
            schedulePoll(*connection.customer, Clock::now());
    } else {
        ++stats.shopClosedIdle;
        closeConnection(connection);
    }
}

double percentile(std::vector<double> &values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

std::vector<std::string> splitList(const std::string &text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        if (comma > start)
            items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The first word of every non-empty line of the file.
std::vector<std::string> firstWords(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> words;
    std::string line;
    while (std::getline(file, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        words.push_back(line.substr(start, line.find_first_of(" \t", start) - start));
    }
    return words;
}

void usage()
{
    std::fprintf(stderr,
        "usage: shopload --port PORT [--customers N] [--duration SECONDS] [--ramp SECONDS]\n"
        "                [--pay-share FRACTION] [--poll-ms MS] [--shop-pid PID] [--poll-path PATH]\n"
        "                [--make-orders FILE | --poll-ids FILE] [--order-rate PER_SECOND]\n"
        "                [--pay-models CODE[,CODE...]]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--port")
            options.port = std::atoi(value);
        else if (name == "--customers")
            options.customers = std::atoi(value);
        else if (name == "--duration")
            options.durationSeconds = std::atof(value);
        else if (name == "--ramp")
            options.rampSeconds = std::atof(value);
        else if (name == "--pay-share")
            options.payShare = std::atof(value);
        else if (name == "--poll-ms")
            options.pollMs = std::atoi(value);
        else if (name == "--shop-pid")
            options.shopPid = std::atol(value);
        else if (name == "--poll-path")
            options.pollPath = value;
        else if (name == "--make-orders")
            options.makeOrders = value;
        else if (name == "--poll-ids")
            options.pollIds = value;
        else if (name == "--order-rate")
            options.orderRate = std::atof(value);
        else if (name == "--pay-models")
            options.payModels = splitList(value);
        else
            usage();
    }
    std::vector<std::string> pollIds;
    if (!options.pollIds.empty()) {
        pollIds = firstWords(options.pollIds);
        if (pollIds.empty()) {
            std::fprintf(stderr, "shopload: no order ids in %s\n", options.pollIds.c_str());
            return 2;
        }
        options.customers = int(pollIds.size());
    }
    const int creators = int(options.orderRate * options.durationSeconds);
    if (argc % 2 == 0 || options.port <= 0 || options.customers <= 0 || options.customers + creators > 60000
        || options.payModels.empty() || options.orderRate < 0
        || (!options.makeOrders.empty() && (!options.pollIds.empty() || !options.pollPath.empty())))
        usage();

    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    shopAddress.sin_family = AF_INET;
    shopAddress.sin_port = htons(std::uint16_t(options.port));
    shopAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epollFd = epoll_create1(EPOLL_CLOEXEC);

    std::mt19937 random(449);
    std::vector<std::unique_ptr<Customer>> customers;
    const auto begin = Clock::now();
    for (int i = 0; i < options.customers; ++i) {
        auto customer = std::make_unique<Customer>();
        customer->index = i;
        customer->keepAlive = i % 2 == 0;
        customer->payer = options.pollPath.empty() && options.pollIds.empty() && options.makeOrders.empty()
            && double(random() % 1000) < options.payShare * 1000;
        customer->payAfterPolls = int(random() % 5) + 1;
        customer->payModel = options.payModels[std::size_t(i) % options.payModels.size()];
        if (!pollIds.empty())
            customer->id = pollIds[std::size_t(i)];
        customer->main = std::make_unique<Connection>();
        customer->main->customer = customer.get();
        customer->main->keepAlive = customer->keepAlive;
        customer->phone = std::make_unique<Connection>();
        customer->phone->customer = customer.get();
        // Arrivals spread over the ramp; a customer's first request is its order.
        const auto arrival
            = begin + std::chrono::microseconds(long(options.rampSeconds * 1e6 * i / std::max(1, options.customers)));
        timers.push({ arrival, customer.get() });
        customers.push_back(std::move(customer));
    }
    // The steady stream of orders: one every 1/rate seconds from the start, each on a new connection.
    for (int k = 0; k < creators; ++k) {
        auto creator = std::make_unique<Customer>();
        creator->index = options.customers + k;
        creator->creator = true;
        creator->payModel = options.payModels[std::size_t(k) % options.payModels.size()];
        creator->main = std::make_unique<Connection>();
        creator->main->customer = creator.get();
        creator->phone = std::make_unique<Connection>();
        creator->phone->customer = creator.get();
        timers.push({ begin + std::chrono::microseconds(long(1e6 * k / options.orderRate)), creator.get() });
        customers.push_back(std::move(creator));
    }

    const auto end = begin + std::chrono::microseconds(long(options.durationSeconds * 1e6));
    auto nextSample = begin;
    std::vector<epoll_event> events(4096);
    while (Clock::now() < end) {
        const auto now = Clock::now();
        // Making orders ends once every one is answered.
        if (!options.makeOrders.empty()
            && stats.answered[int(Kind::Create)] + stats.failed[int(Kind::Create)] >= options.customers + creators)
            break;
        while (!timers.empty() && timers.top().first <= now) {
            Customer &customer = *timers.top().second;
            timers.pop();
            if (customer.failed)
                continue;
            if (customer.id.empty() && options.pollPath.empty()) {
                const std::string phone = std::to_string(13900000000LL + customer.index);
                request(*customer.main, Kind::Create,
                    "/public/order.json?phone=" + phone
                        + "&versionId=1&useCoupon=false&useCoupon2=false&payModel=" + customer.payModel);
            } else if (customer.main->busy) {
                schedulePoll(customer, now); // the previous poll is still waiting: a late answer
            } else {
                pollNow(customer);
            }
        }
        if (options.shopPid > 0 && now >= nextSample) {
            stats.rssLastKb = residentKb(options.shopPid);
            stats.rssMaxKb = std::max(stats.rssMaxKb, stats.rssLastKb);
            nextSample = now + std::chrono::seconds(1);
        }
        int waitMs = 10;
        if (!timers.empty())
            waitMs = int(std::clamp<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(timers.top().first - Clock::now()).count(), 0,
                10));
        const int ready = epoll_wait(epollFd, events.data(), int(events.size()), waitMs);
        for (int e = 0; e < ready; ++e) {
            auto &connection = *static_cast<Connection *>(events[std::size_t(e)].data.ptr);
            if (connection.fd < 0)
                continue;
            if (events[std::size_t(e)].events & EPOLLOUT)
                flush(connection);
            if (events[std::size_t(e)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                readable(connection);
        }
    }

    long unanswered = 0;
    long ordersWaiting = 0;
    for (const auto &customer : customers) {
        unanswered += customer->main->busy && customer->main->kind == Kind::Poll;
        ordersWaiting += customer->main->busy && customer->main->kind == Kind::Create;
    }
    const char *plan = !options.pollPath.empty() ? options.pollPath.c_str()
        : !options.makeOrders.empty()            ? "order only"
        : !options.pollIds.empty()               ? "poll orders made before"
                                                 : "order, poll, pay";
    std::printf("%d customers (%s), %.0f s, polls every %d ms", options.customers, plan, options.durationSeconds,
        options.pollMs);
    if (options.pollPath.empty() && options.pollIds.empty() && options.makeOrders.empty())
        std::printf(", %.0f%% pay", options.payShare * 100);
    if (creators > 0)
        std::printf(", and %d orders at %g a second beside them", creators, options.orderRate);
    std::printf("\n");
    std::printf("%-6s %9s %9s %7s %9s %9s %9s %9s\n", "kind", "sent", "answered", "failed", "p50 ms", "p90 ms",
        "p99 ms", "max ms");
    for (int k = 0; k < 3; ++k) {
        if (stats.sent[k] == 0)
            continue;
        auto &values = stats.latencyMs[k];
        std::printf("%-6s %9ld %9ld %7ld %9.2f %9.2f %9.2f %9.2f\n", kindNames[k], stats.sent[k], stats.answered[k],
            stats.failed[k], percentile(values, 0.5), percentile(values, 0.9), percentile(values, 0.99),
            percentile(values, 1.0));
    }
    std::printf("polls still waiting at the end: %ld; kept-alive connections closed by the shop while idle: %ld\n",
        unanswered, stats.shopClosedIdle);
    if (stats.sent[int(Kind::Create)] > 0)
        std::printf("orders still waiting at the end: %ld\n", ordersWaiting);
    if (!options.makeOrders.empty()) {
        // One order a line: id, number, pay-model code and amount, for the runs that poll or pay them.
        std::ofstream saved(options.makeOrders);
        long written = 0;
        for (const auto &customer : customers) {
            if (customer->id.empty())
                continue;
            saved << customer->id << ' ' << customer->number << ' ' << customer->payModel << ' ' << customer->amount
                  << '\n';
            ++written;
        }
        std::printf("orders written to %s: %ld\n", options.makeOrders.c_str(), written);
        const bool allMade = written == options.customers + creators && saved.good();
        std::printf("every order made: %s\n", allMade ? "yes" : "NO");
        return allMade ? 0 : 1;
    }
    if (options.pollPath.empty() && options.pollIds.empty())
        std::printf("customers who saw their payment: %ld\n", stats.paidSeen);
    if (options.shopPid > 0)
        std::printf("shop resident memory: %ld kB at most, %ld kB at the end\n", stats.rssMaxKb, stats.rssLastKb);
    const bool allAnswered = stats.failed[int(Kind::Poll)] == 0 && stats.answered[int(Kind::Poll)] > 0;
    std::printf("every poll answered: %s\n", allAnswered ? "yes" : "NO");
    return allAnswered ? 0 : 1;
}
