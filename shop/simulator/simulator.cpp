#include "simulator.h"

#include "timetext.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>

namespace paysim {

namespace {

    constexpr int longestDelayMs = 10 * 60 * 1000;

    bool fromLoopback(const httplib::Request &request)
    {
        const std::string &address = request.remote_addr;
        return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
    }

    void answerJson(httplib::Response &response, int status, const nlohmann::ordered_json &body)
    {
        response.status = status;
        response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
            "application/json; charset=utf-8");
    }

    nlohmann::ordered_json errorJson(const std::string &message)
    {
        nlohmann::ordered_json body;
        body["error"] = message;
        return body;
    }

    const char *stateName(Trade::State state)
    {
        switch (state) {
        case Trade::State::Waiting:
            return "waiting";
        case Trade::State::Paid:
            return "paid";
        case Trade::State::Closed:
            return "closed";
        }
        return "";
    }

    nlohmann::ordered_json tradeJson(const Trade &trade, std::int64_t now)
    {
        nlohmann::ordered_json attempts = nlohmann::ordered_json::array();
        for (const Attempt &attempt : trade.attempts) {
            nlohmann::ordered_json entry;
            entry["at"] = beijingTime(attempt.at);
            entry["status"] = attempt.status;
            entry["answer"] = attempt.answer;
            entry["error"] = attempt.error;
            entry["delivered"] = attempt.delivered;
            attempts.push_back(entry);
        }
        nlohmann::ordered_json entry;
        entry["provider"] = providerName(trade.provider);
        entry["outTradeNo"] = trade.outTradeNo;
        entry["subject"] = trade.subject;
        entry["totalFen"] = trade.totalFen;
        entry["state"] = stateName(trade.state);
        entry["expired"] = trade.expired(now);
        entry["scanned"] = trade.scanned;
        entry["providerTradeNo"] = trade.providerTradeNo;
        entry["notifyUrl"] = trade.notifyUrl;
        entry["notificationId"] = trade.notificationId;
        entry["notifying"] = trade.pendingNotifications > 0;
        entry["attempts"] = attempts;
        return entry;
    }

} // namespace

Simulator::Simulator(Settings givenSettings)
    : settings(std::move(givenSettings))
    , kit(Kit::open(settings.folder))
    , alipay(kit, book)
    , wechatpay(kit, book)
    , notifier(settings.notifyTries, settings.notifyRetryMs,
          [this](
              const Delivery &delivery, const Attempt &attempt, bool more) { cashier.record(delivery, attempt, more); })
    , cashier(book, alipay, wechatpay, notifier)
    , pages(book, cashier)
{
    route();
    routeControls();
}

Simulator::~Simulator() { stop(); }

int Simulator::start()
{
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would let a second
    // simulator share the port instead of failing.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (settings.port == 0)
        port = server.bind_to_any_port(settings.host);
    else
        port = server.bind_to_port(settings.host, settings.port) ? settings.port : -1;
    if (port <= 0)
        throw std::runtime_error("cannot listen on " + settings.host + ":" + std::to_string(settings.port));

    std::string urlHost = settings.host == "0.0.0.0" ? "127.0.0.1" : settings.host == "::" ? "::1" : settings.host;
    if (urlHost.find(':') != std::string::npos)
        urlHost = "[" + urlHost + "]";
    baseUrl = "http://" + urlHost + ":" + std::to_string(port);
    alipay.setBase(baseUrl);
    wechatpay.setBase(baseUrl);
    kit.writePayments(baseUrl, settings.notifyBase);

    notifier.start();
    std::atomic<bool> ended { false };
    listener = std::thread([this, &ended] {
        server.listen_after_bind();
        ended = true;
    });
    // stop() only stops a server that has begun to run.
    while (!server.is_running() && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ended) {
        listener.join();
        throw std::runtime_error("cannot serve on " + baseUrl);
    }
    return port;
}

void Simulator::stop()
{
    {
        std::lock_guard<std::mutex> guard(gateLock);
        if (stopped)
            return;
        stopped = true;
        stopping = true;
        gateChanged.notify_all();
    }
    if (listener.joinable()) {
        server.stop();
        dropConnections();
        listener.join();
    }
    notifier.stop();
}

bool Simulator::hold()
{
    std::unique_lock<std::mutex> guard(gateLock);
    gateChanged.wait(guard, [this] { return stopping || !hanging; });
    if (delayMs > 0 && !stopping)
        gateChanged.wait_for(guard, std::chrono::milliseconds(delayMs), [this] { return stopping; });
    return !stopping;
}

void Simulator::dropConnections() const
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == own)
            continue;
        sockaddr_storage local {};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
            continue;
        int localPort = -1;
        if (local.ss_family == AF_INET)
            localPort = ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
        else if (local.ss_family == AF_INET6)
            localPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port);
        sockaddr_storage peer {};
        length = sizeof peer;
        if (localPort == port && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(folder);
}

void Simulator::route()
{
    server.set_payload_max_length(1 << 20);
    server.set_logger([](const httplib::Request &request, const httplib::Response &response) {
        std::ostringstream line;
        line << request.method << ' ' << request.path << ' ' << response.status << '\n';
        std::clog << line.str() << std::flush;
    });
    // Only answers without a body of their own get this one: the gateways' errors have theirs.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &response) {
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            response.set_content(response.status == 404 ? "not found\n" : "refused\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
        const bool gateway = request.path == "/gateway.do" || request.path.rfind("/v3/", 0) == 0;
        if (gateway && !hold()) {
            response.status = 503;
            response.set_content("stopping\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    const auto alipayCall
        = [this](const httplib::Request &request, httplib::Response &response) { alipay.handle(request, response); };
    server.Get("/gateway.do", alipayCall);
    server.Post("/gateway.do", alipayCall);
    const auto wechatpayCall
        = [this](const httplib::Request &request, httplib::Response &response) { wechatpay.handle(request, response); };
    server.Get(R"(/v3/.*)", wechatpayCall);
    server.Post(R"(/v3/.*)", wechatpayCall);
    server.Put(R"(/v3/.*)", wechatpayCall);
    server.Patch(R"(/v3/.*)", wechatpayCall);
    server.Delete(R"(/v3/.*)", wechatpayCall);

    const char *const scanPath = R"(/scan/(alipay|wechatpay)/([^/]+))";
    server.Get(scanPath, [this](const httplib::Request &request, httplib::Response &response) {
        pages.show(*providerNamed(request.matches[1]), request.matches[2], response);
    });
    server.Post(scanPath, [this](const httplib::Request &request, httplib::Response &response) {
        pages.confirm(*providerNamed(request.matches[1]), request.matches[2], response);
    });
    server.Get("/", [this](const httplib::Request &, httplib::Response &response) { pages.index(response); });
}

void Simulator::routeControls()
{
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;
    const auto control = [](Handler handler) {
        return [handler](const httplib::Request &request, httplib::Response &response) {
            if (!fromLoopback(request))
                return answerJson(response, 403, errorJson("controls answer loopback clients only"));
            handler(request, response);
        };
    };

    server.Post(R"(/control/pay/(alipay|wechatpay)/([^/]+))", control([this](const auto &request, auto &response) {
        const std::string notify = request.has_param("notify") ? request.get_param_value("notify") : "1";
        if (notify != "0" && notify != "1")
            return answerJson(response, 400, errorJson("notify must be 0 or 1"));
        const Provider provider = *providerNamed(request.matches[1]);
        const std::string outTradeNo = request.matches[2];
        switch (cashier.pay(provider, outTradeNo, notify == "1")) {
        case Cashier::Outcome::Paid: {
            const auto trade = book.find(provider, outTradeNo);
            nlohmann::ordered_json body;
            body["outTradeNo"] = outTradeNo;
            body["state"] = "paid";
            body["notified"] = notify == "1" && trade && !trade->notifyUrl.empty();
            return answerJson(response, 200, body);
        }
        case Cashier::Outcome::Missing:
            return answerJson(response, 404, errorJson("no such trade"));
        case Cashier::Outcome::AlreadyPaid:
            return answerJson(response, 409, errorJson("already paid"));
        case Cashier::Outcome::Closed:
            return answerJson(response, 409, errorJson("closed"));
        case Cashier::Outcome::Expired:
            return answerJson(response, 409, errorJson("expired"));
        }
    }));
    server.Post(R"(/control/notify/(alipay|wechatpay)/([^/]+))", control([this](const auto &request, auto &response) {
        const Provider provider = *providerNamed(request.matches[1]);
        const std::string outTradeNo = request.matches[2];
        if (!book.find(provider, outTradeNo))
            return answerJson(response, 404, errorJson("no such trade"));
        if (!cashier.notifyAgain(provider, outTradeNo))
            return answerJson(response, 409, errorJson("not paid"));
        nlohmann::ordered_json body;
        body["queued"] = true;
        answerJson(response, 202, body);
    }));
    server.Post(R"(/control/expire/(alipay|wechatpay)/([^/]+))", control([this](const auto &request, auto &response) {
        if (!cashier.expire(*providerNamed(request.matches[1]), request.matches[2]))
            return answerJson(response, 404, errorJson("no such trade"));
        nlohmann::ordered_json body;
        body["expired"] = true;
        answerJson(response, 200, body);
    }));
    server.Post("/control/delay", control([this](const auto &request, auto &response) {
        static const std::regex digits(R"(^\d{1,9}$)");
        const std::string ms = request.get_param_value("ms");
        if (!std::regex_match(ms, digits) || std::stol(ms) > longestDelayMs)
            return answerJson(response, 400, errorJson("ms must be 0 to " + std::to_string(longestDelayMs)));
        {
            std::lock_guard<std::mutex> guard(gateLock);
            delayMs = int(std::stol(ms));
        }
        nlohmann::ordered_json body;
        body["delayMs"] = std::stol(ms);
        answerJson(response, 200, body);
    }));
    server.Post("/control/hang", control([this](const auto &request, auto &response) {
        const std::string on = request.get_param_value("on");
        if (on != "0" && on != "1")
            return answerJson(response, 400, errorJson("on must be 0 or 1"));
        {
            std::lock_guard<std::mutex> guard(gateLock);
            hanging = on == "1";
            gateChanged.notify_all();
        }
        nlohmann::ordered_json body;
        body["hang"] = on == "1";
        answerJson(response, 200, body);
    }));
    server.Get("/control/trades", control([this](const auto &, auto &response) {
        const std::int64_t now = nowSeconds();
        nlohmann::ordered_json trades = nlohmann::ordered_json::array();
        for (const Trade &trade : book.recent(std::size_t(-1)))
            trades.push_back(tradeJson(trade, now));
        nlohmann::ordered_json body;
        {
            std::lock_guard<std::mutex> guard(gateLock);
            body["delayMs"] = delayMs;
            body["hang"] = hanging;
        }
        body["trades"] = trades;
        answerJson(response, 200, body);
    }));
}

} // namespace paysim
