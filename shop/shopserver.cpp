#include "shopserver.h"

#include "catalogue.h"
#include "homepage.h"
#include "jsonwriter.h"
#include "paypage.h"
#include "store.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <iostream>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace shop {

namespace {

    using ordered_json = nlohmann::ordered_json;

    const char *const jsonType = "application/json; charset=utf-8";
    const char *const htmlType = "text/html; charset=utf-8";
    const char *const lookupPayModel = "9527"; // the client's "look up, do not create"
    // The client draws pay links as version-5 QR codes, which hold 106 bytes of a URL.
    constexpr std::size_t longestPayLink = 106;
    constexpr std::size_t orderNumberLength = 22;
    constexpr std::size_t longestId = 64;
    // The home page lists the newest payable orders; a tester needs the last few, not a history.
    constexpr int homePageOrders = 20;
    constexpr int homePageRefreshSeconds = 5;

    // A query the shop refuses; it becomes a 400 answer carrying the reason.
    struct BadRequest
    {
        std::string reason;
    };

    std::string dump(const ordered_json &document)
    {
        // Replace rather than throw on bad UTF-8: an answer must never take the worker down.
        return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }

    void logToStandardError(const std::string &line) { std::clog << line + "\n" << std::flush; }

    // Phone numbers are personal: the log keeps enough to tell customers apart, no more.
    std::string maskedPhone(const std::string &phone)
    {
        return phone.size() == 11 ? phone.substr(0, 3) + "****" + phone.substr(7) : "***";
    }

    // The one value of a parameter; a missing, repeated, empty or overlong one is refused.
    std::string single(const httplib::Request &req, const char *name, std::size_t longest)
    {
        const auto count = req.get_param_value_count(name);
        if (count == 0)
            throw BadRequest { std::string("missing parameter ") + name };
        if (count > 1)
            throw BadRequest { std::string("parameter ") + name + " given more than once" };
        std::string value = req.get_param_value(name);
        if (value.empty())
            throw BadRequest { std::string("parameter ") + name + " is empty" };
        if (value.size() > longest)
            throw BadRequest { std::string("parameter ") + name + " is too long" };
        return value;
    }

    // Ids are letters, digits, '_' and '-'; anything else cannot name a record here.
    std::string idParam(const httplib::Request &req, const char *name)
    {
        std::string value = single(req, name, longestId);
        for (unsigned char c : value)
            if (!std::isalnum(c) && c != '_' && c != '-')
                throw BadRequest { std::string("parameter ") + name + " is not an id" };
        return value;
    }

    bool flagParam(const httplib::Request &req, const char *name)
    {
        const std::string value = single(req, name, 5);
        if (value != "true" && value != "false")
            throw BadRequest { std::string("parameter ") + name + " must be true or false" };
        return value == "true";
    }

    // A mainland mobile number, as the client checks it: 1, then 3 to 9, then nine digits.
    std::string phoneParam(const httplib::Request &req)
    {
        std::string value = single(req, "phone", 11);
        bool valid = value.size() == 11 && value[0] == '1' && value[1] >= '3' && value[1] <= '9';
        for (unsigned char c : value)
            valid = valid && std::isdigit(c);
        if (!valid)
            throw BadRequest { "parameter phone must be a mainland mobile number" };
        return value;
    }

    std::string emptyObject() { return "{}"; }

    // The version item an order was sold with, links as the catalogue wrote them. The shop wrote
    // it, but a hand-edited database must not turn into a broken answer.
    ordered_json storedItem(const Order &order)
    {
        auto item = ordered_json::parse(order.versionJson, nullptr, false);
        return item.is_object() ? item : ordered_json::object();
    }

    std::string versionNameOf(const Order &order)
    {
        const auto item = storedItem(order);
        const auto name = item.find("name");
        return name != item.end() && name->is_string() ? name->get<std::string>() : std::string();
    }

} // namespace

std::int64_t systemMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class ShopServer::Impl
{
public:
    Impl(Catalogue catalogue, Store &store, ServerSettings settings)
        : catalogue(std::move(catalogue))
        , store(store)
        , settings(std::move(settings))
    {
        // A client that hangs up mid-answer must cost a write error, not the process.
        std::signal(SIGPIPE, SIG_IGN);
        if (!this->settings.clock)
            this->settings.clock = systemMilliseconds;
        if (!this->settings.log)
            this->settings.log = logToStandardError;
        lifetimeMs = this->settings.orderLifetimeSeconds * 1000;
        const std::size_t threads = std::size_t(std::max(1, this->settings.threads));
        server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        server.set_keep_alive_max_count(1000);
        server.set_payload_max_length(64 * 1024);
        server.set_tcp_nodelay(true);
        // httplib's default is SO_REUSEPORT, which lets a second shop share the port and take
        // half its requests; a port in use must make the second one fail instead.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        routes();
    }

    int bind()
    {
        const auto &host = settings.host;
        int port = settings.port;
        if (port == 0)
            port = server.bind_to_any_port(host);
        else if (!server.bind_to_port(host, port))
            port = -1;
        if (port < 0)
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(settings.port)
                + " (address in use or not on this machine)");
        const std::string hostInUrl = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        base = settings.publicBase.empty() ? "http://" + hostInUrl + ":" + std::to_string(port) : settings.publicBase;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        catalogue.bind(base);
        discoveryAnswer = dump(ordered_json { { "exe", base } });
        if (payLink(std::string(orderNumberLength, '0')).size() > longestPayLink)
            settings.log("warning: pay links under " + base + " are longer than " + std::to_string(longestPayLink)
                + " bytes; the client cannot draw them as QR codes");
        return port;
    }

    void run()
    {
        running = true;
        if (!stopRequested)
            server.listen_after_bind();
        running = false;
    }

    void stop()
    {
        stopRequested = true;
        // run() may be between its check and the listening loop; wait until httplib is
        // listening, since its stop() does nothing before.
        while (running) {
            if (server.is_running()) {
                server.stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string base;
    std::thread runner;

private:
    using Route = std::function<std::string(const httplib::Request &)>;

    void routes()
    {
        // Exact paths go through a hash map before httplib's regex routing: askOrder is
        // polled by every paying client and should cost as little as possible.
        exact["/public/askOrder.json"] = [this](const httplib::Request &req) { return askOrder(req); };
        exact["/public/order.json"] = [this](const httplib::Request &req) { return order(req); };
        exact["/public/queryByOrderNumber"] = [this](const httplib::Request &req) {
            auto found = store.findByNumber(idParam(req, "id"));
            return found ? orderJson(*found) : emptyObject();
        };
        exact["/exe/domain2025.json"] = [this](const httplib::Request &) { return discoveryAnswer; };
        exact["/public/config"] = [this](const httplib::Request &req) {
            return idParam(req, "key") == "exe_config" ? catalogue.configJson() : emptyObject();
        };
        exact["/public/product.json"] = [this](const httplib::Request &req) {
            return idParam(req, "id") == catalogue.productId() ? catalogue.productJson() : emptyObject();
        };
        exact["/public/version_list.json"] = [this](const httplib::Request &req) {
            return idParam(req, "id") == catalogue.productId() ? catalogue.versionListJson() : emptyObject();
        };

        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            if (req.method != "GET" && req.method != "HEAD")
                return httplib::Server::HandlerResponse::Unhandled;
            auto route = exact.find(req.path);
            if (route != exact.end()) {
                try {
                    // Moved in rather than copied by set_content.
                    res.body = route->second(req);
                    res.set_header("Content-Type", jsonType);
                } catch (const BadRequest &bad) {
                    res.status = 400;
                    res.set_content(dump(ordered_json { { "error", bad.reason } }), jsonType);
                }
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path.rfind("/static/", 0) == 0) {
                auto file = catalogue.staticFiles().find(req.path);
                if (file == catalogue.staticFiles().end())
                    return httplib::Server::HandlerResponse::Unhandled;
                res.set_header("Cache-Control", "max-age=3600");
                res.set_content(file->second.bytes, file->second.contentType.c_str());
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path.rfind("/pay/", 0) == 0) {
                showPayPage(req.path.substr(5), res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path == "/") {
                showHomePage(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        // Posts carry a body, which httplib reads only after pre-routing; so they take the
        // ordinary route.
        server.Post(R"(/pay/([0-9]{1,40}))",
            [this](const httplib::Request &req, httplib::Response &res) { confirmPayment(req.matches[1], res); });

        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                const std::string reason = res.status == 404 ? "no such path"
                    : res.status == 414                      ? "request line too long"
                    : res.status < 500                       ? "bad request"
                                                             : "internal error";
                res.set_content(dump(ordered_json { { "error", reason } }), jsonType);
                return httplib::Server::HandlerResponse::Handled;
            }));

        server.set_exception_handler(
            [this](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
                std::string what = "unknown exception";
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception &e) {
                    what = e.what();
                } catch (...) {
                }
                settings.log("error in " + req.method + " " + req.path + ": " + what);
                res.status = 500;
                res.set_content(dump(ordered_json { { "error", "internal error" } }), jsonType);
            });
    }

    std::string payLink(const std::string &number) const { return base + "/pay/" + number; }

    std::int64_t now() const { return settings.clock(); }

    // The version item an order was sold with, its links made absolute under today's address.
    // Orders of one version share the same stored text, so each is worked out once.
    std::string boundItemText(const std::string &stored)
    {
        {
            std::shared_lock<std::shared_mutex> reading(itemLock);
            auto it = boundItems.find(stored);
            if (it != boundItems.end())
                return it->second;
        }
        auto item = ordered_json::parse(stored, nullptr, false);
        std::string bound = dump(catalogue.boundItem(item.is_object() ? item : ordered_json::object()));
        std::unique_lock<std::shared_mutex> writing(itemLock);
        // Bounded even for a database full of hand-made items.
        if (boundItems.size() >= 1000)
            boundItems.clear();
        boundItems.emplace(stored, bound);
        return bound;
    }

    // The order as the client reads it. The card-key id is "cardamonId" here, as the
    // client spells it for orders.
    std::string orderJson(const Order &order)
    {
        JsonWriter json;
        json.text("id", order.id);
        json.text("orderId", order.number);
        // The number the customer quotes to customer service is the one the shop can look up.
        json.text("aliOrderId", order.number);
        json.integer("payStatus", order.paid() ? 1 : 0);
        json.text("qrc", payLink(order.number));
        json.boolean("useCoupon", order.useCoupon);
        json.boolean("useCoupon2", order.useCoupon2);
        json.raw("versionItem", boundItemText(order.versionJson));
        json.text("payModel", order.payModel);
        json.text("productId", order.productId);
        json.text("amount", formatPrice(order.amount));
        json.text("tel", order.phone);
        if (order.paid()) {
            json.text("cardamom", order.cardKey);
            json.text("cardamonId", std::to_string(order.cardKeyId));
        }
        return json.take();
    }

    std::string askOrder(const httplib::Request &req)
    {
        auto found = store.findById(idParam(req, "id"));
        if (!found)
            return emptyObject();
        const Order &order = *found;
        JsonWriter json;
        json.boolean("effective", isEffective(order, now(), lifetimeMs));
        json.integer("status", order.paid() ? 1 : 0);
        json.text("orderId", order.number);
        if (order.paid()) {
            // Spelled "cardamomId" in a status answer, unlike in an order.
            json.text("cardamom", order.cardKey);
            json.text("cardamomId", std::to_string(order.cardKeyId));
        }
        json.raw("versionItem", boundItemText(order.versionJson));
        json.text("tel", order.phone);
        return json.take();
    }

    std::string order(const httplib::Request &req)
    {
        const std::string phone = phoneParam(req);
        const std::string versionId = idParam(req, "versionId");
        const bool useCoupon = flagParam(req, "useCoupon");
        const bool useCoupon2 = flagParam(req, "useCoupon2");
        const std::string payModel = single(req, "payModel", 8);

        if (payModel == lookupPayModel) {
            // A lookup is per version: a customer who bought one version may still buy another.
            auto paid = store.latestPaid(catalogue.productId(), phone, versionId);
            return paid ? orderJson(*paid) : emptyObject();
        }
        if (payModel != "0" && payModel != "1" && payModel != "2")
            throw BadRequest { "parameter payModel must be 0, 1, 2 or " + std::string(lookupPayModel) };
        if (!catalogue.offersPayModelCode(payModel))
            throw BadRequest { "pay model " + payModel + " is not offered for this product" };
        const Version *version = catalogue.version(versionId);
        if (!version)
            return emptyObject();
        // The client offers the first coupon whenever either is set, the second only when set.
        if (useCoupon2 && catalogue.coupon2() == 0)
            throw BadRequest { "no last-chance price is on offer" };
        if (useCoupon && catalogue.coupon1() == 0 && catalogue.coupon2() == 0)
            throw BadRequest { "no coupon is on offer" };

        NewOrder order;
        order.productId = catalogue.productId();
        order.versionId = version->id;
        order.versionJson = dump(version->toJson());
        order.sellsKeys = version->cardKeys;
        order.phone = phone;
        order.payModel = payModel;
        order.useCoupon = useCoupon;
        order.useCoupon2 = useCoupon2;
        // The same choice the client makes for the price it shows.
        order.amount = useCoupon2 ? version->prePrice2 : useCoupon ? version->prePrice : version->price;
        order.createdAt = now();
        return orderJson(store.createOrder(order));
    }

    PayPageView viewOf(const Order &order, PayPageView::State state) const
    {
        PayPageView view;
        view.state = state;
        view.productName = catalogue.productName();
        view.versionName = versionNameOf(order);
        view.amount = formatPrice(order.amount);
        view.number = order.number;
        view.payModel = order.payModel;
        return view;
    }

    void showPayPage(const std::string &number, httplib::Response &res)
    {
        std::optional<Order> found;
        if (!number.empty() && number.size() <= 40 && number.find_first_not_of("0123456789") == std::string::npos)
            found = store.findByNumber(number);
        if (!found) {
            res.status = 404;
            res.set_content(unknownOrderHtml(), htmlType);
            return;
        }
        const auto state = found->paid()             ? PayPageView::State::Paid
            : isEffective(*found, now(), lifetimeMs) ? PayPageView::State::Open
                                                     : PayPageView::State::NotEffective;
        res.set_header("Cache-Control", "no-store");
        res.set_content(payPageHtml(viewOf(*found, state)), htmlType);
    }

    void showHomePage(httplib::Response &res)
    {
        std::vector<HomePageOrder> orders;
        for (const auto &order : store.payableOrders(now(), lifetimeMs, homePageOrders)) {
            HomePageOrder row;
            row.maskedPhone = maskedPhone(order.phone);
            row.versionName = versionNameOf(order);
            row.amount = formatPrice(order.amount);
            row.number = order.number;
            orders.push_back(std::move(row));
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(homePageHtml(orders, homePageRefreshSeconds), htmlType);
    }

    void confirmPayment(const std::string &number, httplib::Response &res)
    {
        Order order;
        switch (store.pay(number, now(), lifetimeMs, &order)) {
        case Store::PayOutcome::NoSuchOrder:
            res.status = 404;
            res.set_content(unknownOrderHtml(), htmlType);
            return;
        case Store::PayOutcome::NotEffective:
            res.status = 409;
            res.set_content(payPageHtml(viewOf(order, PayPageView::State::NotEffective)), htmlType);
            return;
        case Store::PayOutcome::Paid: {
            // Never the key itself: the log is not a safe place for secrets.
            const std::string key = order.cardKeyId == soldOutKeyId ? "sold out"
                : order.cardKeyId == linkOnlyKeyId                  ? "link only"
                                                                    : "key #" + std::to_string(order.cardKeyId);
            settings.log("order " + order.number + " paid: version " + order.versionId + ", "
                + formatPrice(order.amount) + ", phone " + maskedPhone(order.phone) + ", " + key);
            break;
        }
        case Store::PayOutcome::AlreadyPaid:
            break;
        }
        // Answer with a redirect so that reloading the page does not post again.
        res.status = 303;
        res.set_header("Location", "/pay/" + number);
    }

    Catalogue catalogue;
    Store &store;
    ServerSettings settings;
    std::int64_t lifetimeMs = 0;
    httplib::Server server;
    std::unordered_map<std::string, Route> exact;
    std::shared_mutex itemLock;
    std::unordered_map<std::string, std::string> boundItems;
    std::string discoveryAnswer;
    std::atomic<bool> running { false };
    std::atomic<bool> stopRequested { false };
};

ShopServer::ShopServer(Catalogue catalogue, Store &store, ServerSettings settings)
    : impl(std::make_unique<Impl>(std::move(catalogue), store, std::move(settings)))
{
}

ShopServer::~ShopServer()
{
    stop();
    if (impl->runner.joinable())
        impl->runner.join();
}

int ShopServer::bind() { return impl->bind(); }

std::string ShopServer::baseUrl() const { return impl->base; }

void ShopServer::run() { impl->run(); }

void ShopServer::start()
{
    impl->runner = std::thread([this] { impl->run(); });
}

void ShopServer::stop() { impl->stop(); }

int seedDemoKeys(const Catalogue &catalogue, Store &store, std::int64_t now)
{
    if (catalogue.demoKeysPerVersion() <= 0)
        return 0;
    // Marked as demo keys so that nobody mistakes them for the real thing.
    const char *const letters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::map<std::string, std::vector<std::string>> keys;
    int count = 0;
    for (const auto &version : catalogue.versions()) {
        if (!version.cardKeys)
            continue;
        for (int i = 0; i < catalogue.demoKeysPerVersion(); ++i, ++count)
            keys[version.id].push_back(
                "DEMO-" + randomText(letters, 4) + "-" + randomText(letters, 4) + "-" + randomText(letters, 4));
    }
    return store.seedKeysOnce(keys, now) ? count : 0;
}

} // namespace shop
