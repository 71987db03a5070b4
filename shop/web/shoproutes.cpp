#include "shoproutes.h"

#include "homepage.h"
#include "jsonwriter.h"
#include "paymentdesk.h"
#include "paypage.h"
#include "store.h"
#include "textcodec.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <mutex>

namespace shop {

namespace {

    using payments::TextCodec;

    using ordered_json = nlohmann::ordered_json;

    const char *const jsonType = "application/json; charset=utf-8";

    // Provider queries waiting or running at once, at most.
    constexpr std::size_t mostQueriesUnderway = 256;
    const char *const htmlType = "text/html; charset=utf-8";
    const char *const lookupPayModel = "9527"; // the client's "look up, do not create"
    // The client draws pay links as version-5 QR codes, which hold 106 bytes of a URL.
    constexpr std::size_t longestPayLink = 106;
    constexpr std::size_t orderNumberLength = 22;
    constexpr std::size_t longestId = 64;
    constexpr std::size_t longestTarget = 8192;
    // The home page lists the newest payable orders; a tester needs the last few, not a history.
    constexpr int homePageOrders = 20;
    constexpr int homePageRefreshSeconds = 5;
    // Where the home page's buttons post: the order's home token follows.
    const char *const homePayPath = "/home-pay/";
    // Expired orders are ended and old ones deleted in batches this large.
    constexpr int tidyBatch = 1000;

    // A query the shop refuses; it becomes a 400 answer carrying the reason.
    struct BadRequest
    {
        std::string reason;
    };

    // An address over its rate; it becomes a 429 answer.
    struct TooManyRequests
    {
    };

    std::string dump(const ordered_json &document)
    {
        // Replace rather than throw on bad UTF-8: an answer must never take the worker down.
        return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }

    std::string errorJson(const std::string &reason) { return dump(ordered_json { { "error", reason } }); }

    void logToStandardError(const std::string &line) { std::clog << line + "\n" << std::flush; }

    // Phone numbers are personal: the log keeps enough to tell customers apart, no more.
    std::string maskedPhone(const std::string &phone)
    {
        return phone.size() == 11 ? phone.substr(0, 3) + "****" + phone.substr(7) : "***";
    }

    std::vector<std::pair<std::string, std::string>> parseQuery(const std::string &query)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::size_t start = 0;
        while (start <= query.size()) {
            std::size_t end = query.find('&', start);
            if (end == std::string::npos)
                end = query.size();
            const std::string part = query.substr(start, end - start);
            if (!part.empty()) {
                const auto equals = part.find('=');
                pairs.emplace_back(TextCodec::percentDecodeLoose(part.substr(0, equals), true),
                    equals == std::string::npos ? std::string()
                                                : TextCodec::percentDecodeLoose(part.substr(equals + 1), true));
            }
            start = end + 1;
        }
        return pairs;
    }

    // The one value of a parameter; a missing, repeated, empty or overlong one is refused.
    std::string single(
        const std::vector<std::pair<std::string, std::string>> &query, const char *name, std::size_t longest)
    {
        const std::string *value = nullptr;
        for (const auto &[key, text] : query) {
            if (key != name)
                continue;
            if (value)
                throw BadRequest { std::string("parameter ") + name + " given more than once" };
            value = &text;
        }
        if (!value)
            throw BadRequest { std::string("missing parameter ") + name };
        if (value->empty())
            throw BadRequest { std::string("parameter ") + name + " is empty" };
        if (value->size() > longest)
            throw BadRequest { std::string("parameter ") + name + " is too long" };
        return *value;
    }

    // Ids are letters, digits, '_' and '-'; anything else cannot name a record here.
    std::string idParam(const std::vector<std::pair<std::string, std::string>> &query, const char *name)
    {
        std::string value = single(query, name, longestId);
        for (unsigned char c : value)
            if (!std::isalnum(c) && c != '_' && c != '-')
                throw BadRequest { std::string("parameter ") + name + " is not an id" };
        return value;
    }

    bool flagParam(const std::vector<std::pair<std::string, std::string>> &query, const char *name)
    {
        const std::string value = single(query, name, 5);
        if (value != "true" && value != "false")
            throw BadRequest { std::string("parameter ") + name + " must be true or false" };
        return value == "true";
    }

    // A mainland mobile number, as the client checks it: 1, then 3 to 9, then nine digits.
    std::string phoneParam(const std::vector<std::pair<std::string, std::string>> &query)
    {
        std::string value = single(query, "phone", 11);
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

    std::string lowered(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    // "scheme://host:port" of a URL, in lower case; empty if it has none.
    std::string originOf(const std::string &url)
    {
        const auto scheme = url.find("://");
        if (scheme == std::string::npos || scheme == 0)
            return {};
        const auto pathStart = url.find_first_of("/?#", scheme + 3);
        return lowered(url.substr(0, pathStart));
    }

    // Pages must not show inside another site's frame, where a customer could be tricked into
    // pressing a button.
    void refuseFrames(HttpResponse &response)
    {
        response.setHeader("X-Frame-Options", "DENY");
        response.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
    }

    void html(HttpResponse &response, int status, std::string body)
    {
        response.status = status;
        response.contentType = htmlType;
        response.body = std::move(body);
        response.setHeader("Cache-Control", "no-store");
        refuseFrames(response);
    }

    void json(HttpResponse &response, int status, std::string body)
    {
        response.status = status;
        response.contentType = jsonType;
        response.body = std::move(body);
    }

    // An origin's host and port as a Host header may give them: as written, and with its scheme's
    // default port spelled out or left out.
    std::vector<std::string> authorityForms(const std::string &origin)
    {
        const std::string authority = origin.substr(origin.find("://") + 3);
        const std::string defaultPort = origin.rfind("https://", 0) == 0 ? ":443" : ":80";
        const bool hasPort = authority.find(':', authority.rfind(']') == std::string::npos ? 0 : authority.rfind(']'))
            != std::string::npos;
        std::vector<std::string> names { authority };
        if (!hasPort)
            names.push_back(authority + defaultPort);
        else if (authority.size() > defaultPort.size()
            && authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
            names.push_back(authority.substr(0, authority.size() - defaultPort.size()));
        return names;
    }

} // namespace

ShopRoutes::ShopRoutes(Catalogue catalogue, Store &store, ServerSettings settings)
    : catalogue(std::move(catalogue))
    , store(store)
    , settings(std::move(settings))
    , lookups(this->settings.lookupLimit)
    , orders(this->settings.orderLimit)
    , numberLookups(this->settings.numberLookupLimit)
    , homePages(this->settings.homePageLimit)
{
    if (!this->settings.clock)
        this->settings.clock = monotonicMilliseconds;
    // A clock set back across a restart would make the open orders young again: count on from the
    // latest time this database has seen instead.
    clockOffset = std::max<std::int64_t>(0, store.latestTime() - this->settings.clock());
    if (!this->settings.log)
        this->settings.log = logToStandardError;
    lifetimeMs = this->settings.orderLifetimeSeconds * 1000;
}

void ShopRoutes::bind(const std::string &base, const std::string &host, int port)
{
    baseUrl = base;
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    baseOrigin = originOf(baseUrl);

    // A page on another name that resolves to this machine (DNS rebinding) sends its own name in
    // Host and Origin alike; only the names the shop serves under are taken.
    const std::string scheme = baseUrl.substr(0, baseUrl.find("://"));
    const std::string portText = ":" + std::to_string(port);
    const std::string bound = lowered(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    std::vector<std::string> hosts { bound };
    if (bound == "127.0.0.1" || bound == "[::1]" || bound == "localhost" || bound == "0.0.0.0" || bound == "[::]")
        hosts.insert(hosts.end(), { "127.0.0.1", "localhost", "[::1]" });
    authorities.clear();
    origins.clear();
    for (const auto &name : hosts) {
        authorities.push_back(name + portText);
        origins.push_back(scheme + "://" + name + portText);
    }
    const std::string baseScheme = baseOrigin.substr(0, baseOrigin.find("://") + 3);
    for (const auto &name : authorityForms(baseOrigin)) {
        authorities.push_back(name);
        origins.push_back(baseScheme + name);
    }
    // Providers post their notifications to the notify address, which may name the shop otherwise.
    if (settings.payments) {
        for (const auto &name : authorityForms(lowered(originOf(settings.payments->notifyBase()))))
            authorities.push_back(name);
    }
    catalogue.bind(baseUrl);
    discoveryAnswer = dump(ordered_json { { "exe", baseUrl } });
    if (payLink(std::string(orderNumberLength, '0')).size() > longestPayLink)
        settings.log("warning: pay links under " + baseUrl + " are longer than " + std::to_string(longestPayLink)
            + " bytes; the client cannot draw them as QR codes");
}

bool ShopRoutes::namesThisShop(const HttpRequest &request) const
{
    const std::string host = lowered(request.header("Host"));
    return std::find(authorities.begin(), authorities.end(), host) != authorities.end();
}

void ShopRoutes::handle(const HttpRequest &request, HttpResponse &response)
{
    const auto queryStart = request.target.find('?');
    const std::string path = TextCodec::percentDecodeLoose(request.target.substr(0, queryStart), false);
    try {
        if (request.target.size() > longestTarget) {
            json(response, 414, errorJson("request line too long"));
            return;
        }
        if (request.version != "HTTP/1.0" && request.header("Host").empty()) {
            json(response, 400, errorJson("a Host header is required"));
            return;
        }
        if (!request.header("Host").empty() && !namesThisShop(request)) {
            json(response, 421, errorJson("this shop does not serve that host name"));
            return;
        }
        // Creating an order is a change: a HEAD request, which proxies and browsers treat as free of
        // effects, must not make one.
        if (request.method == "HEAD" && path == "/public/order.json") {
            json(response, 405, errorJson("use GET"));
            response.setHeader("Allow", "GET");
            return;
        }
        if (request.method == "GET" || request.method == "HEAD") {
            const Query query
                = queryStart == std::string::npos ? Query() : parseQuery(request.target.substr(queryStart + 1));
            if (path.rfind("/static/", 0) == 0) {
                auto file = catalogue.staticFiles().find(path);
                if (file != catalogue.staticFiles().end()) {
                    // Any Range header is ignored: the whole file, once, is the most a request gets.
                    response.contentType = file->second.contentType;
                    response.fixedBody = &file->second.bytes;
                    response.setHeader("Cache-Control", "max-age=3600");
                    if (response.contentType.rfind("text/html", 0) == 0)
                        refuseFrames(response);
                    return;
                }
            } else if (path.rfind("/pay/", 0) == 0) {
                showPayPage(path.substr(5), response);
                return;
            } else if (path == "/") {
                showHomePage(request, response);
                return;
            } else {
                answerJson(request, path, query, response);
                return;
            }
        } else if (request.method == "POST" && path.rfind("/pay/", 0) == 0) {
            const std::string number = path.substr(5);
            if (!number.empty() && number.size() <= 40 && number.find_first_not_of("0123456789") == std::string::npos) {
                confirmPayment(request, number, false, response);
                return;
            }
        } else if (request.method == "POST" && settings.payments
            && (path == "/notify/alipay" || path == "/notify/wechatpay")) {
            takeNotification(request, path.substr(std::strlen("/notify/")), response);
            return;
        } else if (request.method == "POST" && path.rfind(homePayPath, 0) == 0) {
            const std::string token = path.substr(std::strlen(homePayPath));
            if (token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos) {
                confirmPayment(request, token, true, response);
                return;
            }
        }
        json(response, 404, errorJson("no such path"));
    } catch (const StoreUnavailable &e) {
        // The database is away (restarting, or out of reach): the client tries again later.
        settings.log("error in " + request.method + " " + path + ": " + e.what());
        response = HttpResponse();
        json(response, 503, errorJson("service unavailable"));
        response.setHeader("Retry-After", "1");
    } catch (const std::exception &e) {
        settings.log("error in " + request.method + " " + path + ": " + e.what());
        response = HttpResponse();
        json(response, 500, errorJson("internal error"));
    }
}

void ShopRoutes::answerJson(
    const HttpRequest &request, const std::string &path, const Query &query, HttpResponse &response)
{
    std::string body;
    try {
        if (path == "/public/askOrder.json")
            body = askOrder(query);
        else if (path == "/public/order.json") {
            auto made = order(request, query, response);
            if (!made)
                return;
            body = std::move(*made);
        } else if (path == "/public/queryByOrderNumber")
            body = orderByNumber(request, query);
        else if (path == "/exe/domain2025.json")
            body = discoveryAnswer;
        else if (path == "/public/config")
            body = idParam(query, "key") == "exe_config" ? catalogue.configJson() : emptyObject();
        else if (path == "/public/product.json")
            body = idParam(query, "id") == catalogue.productId() ? catalogue.productJson() : emptyObject();
        else if (path == "/public/version_list.json")
            body = idParam(query, "id") == catalogue.productId() ? catalogue.versionListJson() : emptyObject();
        else
            return json(response, 404, errorJson("no such path"));
    } catch (const BadRequest &bad) {
        return json(response, 400, errorJson(bad.reason));
    } catch (const TooManyRequests &) {
        json(response, 429, errorJson("too many requests from this address; try again in a second"));
        response.setHeader("Retry-After", "1");
        return;
    }
    json(response, 200, std::move(body));
}

// The version item an order was sold with, its links made absolute under today's address.
// Orders of one version share the same stored text, so each is worked out once.
std::string ShopRoutes::boundItemText(const std::string &stored)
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

// The order as the client reads it. The card-key id is "cardamonId" here, as the client spells it
// for orders.
std::string ShopRoutes::orderJson(const Order &order)
{
    JsonWriter json;
    json.text("id", order.id);
    json.text("orderId", order.number);
    // The number the customer quotes to customer service is the one the shop can look up.
    json.text("aliOrderId", order.providerTradeNo.empty() ? order.number : order.providerTradeNo);
    json.integer("payStatus", order.paid() ? 1 : 0);
    json.text("qrc", order.provider.empty() ? payLink(order.number) : order.qrCode);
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

std::string ShopRoutes::askOrder(const Query &query)
{
    auto found = store.findById(idParam(query, "id"));
    if (!found)
        return emptyObject();
    Order &order = *found;
    // Seen expired now, it stays expired even if the clock is set back later.
    order.ended = store.endIfExpired(order, now(), lifetimeMs);
    if (settings.payments && !order.provider.empty() && !order.paid() && isEffective(order, now(), lifetimeMs))
        askProviderNow(order);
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

std::string ShopRoutes::orderByNumber(const HttpRequest &request, const Query &query)
{
    if (!numberLookups.admit(request.clientAddress, now()))
        throw TooManyRequests {};
    auto found = store.findByNumber(idParam(query, "id"));
    return found ? orderJson(*found) : emptyObject();
}

std::optional<std::string> ShopRoutes::order(const HttpRequest &request, const Query &query, HttpResponse &response)
{
    // Counted before anything is checked, so that malformed requests cost their sender too.
    const auto model
        = std::find_if(query.begin(), query.end(), [](const auto &pair) { return pair.first == "payModel"; });
    const bool lookingUp = model != query.end() && model->second == lookupPayModel;
    if (!(lookingUp ? lookups : orders).admit(request.clientAddress, now()))
        throw TooManyRequests {};

    const std::string phone = phoneParam(query);
    const std::string versionId = idParam(query, "versionId");
    const bool useCoupon = flagParam(query, "useCoupon");
    const bool useCoupon2 = flagParam(query, "useCoupon2");
    const std::string payModel = single(query, "payModel", 8);

    if (payModel == lookupPayModel) {
        // A lookup is per version: a customer who bought one version may still buy another.
        auto paid = store.latestPaid(catalogue.productId(), phone, versionId);
        return paid ? orderJson(*paid) : emptyObject();
    }
    if (payModel != "0" && payModel != "1" && payModel != "2")
        throw BadRequest { "parameter payModel must be 0, 1, 2 or " + std::string(lookupPayModel) };
    if (!catalogue.offersPayModelCode(payModel))
        throw BadRequest { "pay model " + payModel + " is not offered for this product" };
    const std::string provider = settings.payments ? PaymentDesk::providerFor(payModel) : std::string();
    if (settings.payments && !settings.payments->offers(provider)) {
        // Never a QR code that cannot be paid.
        json(response, 503, errorJson("payments through " + provider + " are not taken here"));
        return std::nullopt;
    }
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
    // Only the customer's own newer order replaces an open one: a stranger must not void it.
    order.clientAddress = request.clientAddress;
    order.provider = provider;
    const Order made = store.createOrder(order);
    if (provider.empty())
        return orderJson(made);
    orderThroughProvider(made, response);
    return std::nullopt;
}

// The provider's QR code takes a call to the provider: the answer waits for it on a worker of the
// server's, never on the threads that serve every customer.
void ShopRoutes::orderThroughProvider(const Order &made, HttpResponse &response)
{
    response.later = [this, made](HttpResponse &answer) {
        const std::string subject = catalogue.productName() + " " + versionNameOf(made);
        const auto qr = settings.payments->qrCode(
            made.provider, made.number, made.amount, subject, std::chrono::seconds(lifetimeMs / 1000));
        if (!qr.ok) {
            settings.log("order " + made.number + ": no QR code from " + made.provider + ": " + qr.reason);
            store.endUnpaid(made.id);
            json(answer, 502, errorJson("the payment provider did not give a QR code; try again"));
            return;
        }
        store.setQrCode(made.number, qr.content);
        Order withCode = made;
        withCode.qrCode = qr.content;
        json(answer, 200, orderJson(withCode));
    };
}

namespace {

    PayPageView viewOf(const Catalogue &catalogue, const Order &order, PayPageView::State state)
    {
        PayPageView view;
        view.state = state;
        view.productName = catalogue.productName();
        view.versionName = versionNameOf(order);
        view.amount = formatPrice(order.amount);
        view.number = order.number;
        view.payModel = order.payModel;
        view.throughProvider = !order.provider.empty();
        return view;
    }

} // namespace

void ShopRoutes::showPayPage(const std::string &number, HttpResponse &response)
{
    std::optional<Order> found;
    if (!number.empty() && number.size() <= 40 && number.find_first_not_of("0123456789") == std::string::npos)
        found = store.findByNumber(number);
    if (!found)
        return html(response, 404, unknownOrderHtml());
    found->ended = store.endIfExpired(*found, now(), lifetimeMs);
    const auto state = found->paid()             ? PayPageView::State::Paid
        : isEffective(*found, now(), lifetimeMs) ? PayPageView::State::Open
                                                 : PayPageView::State::NotEffective;
    html(response, 200, payPageHtml(viewOf(catalogue, *found, state)));
}

void ShopRoutes::showHomePage(const HttpRequest &request, HttpResponse &response)
{
    if (!homePages.admit(request.clientAddress, now())) {
        json(response, 429, errorJson("too many requests from this address; try again in a second"));
        response.setHeader("Retry-After", "1");
        return;
    }
    std::vector<HomePageOrder> rows;
    for (const auto &order : store.payableOrders(now(), lifetimeMs, homePageOrders)) {
        HomePageOrder row;
        row.maskedPhone = maskedPhone(order.phone);
        row.versionName = versionNameOf(order);
        row.amount = formatPrice(order.amount);
        if (order.provider.empty())
            row.payPath = homePayPath + order.homeToken;
        else if (order.qrCode.rfind("http://", 0) == 0 || order.qrCode.rfind("https://", 0) == 0)
            row.scanLink = order.qrCode;
        rows.push_back(std::move(row));
    }
    html(response, 200, homePageHtml(rows, homePageRefreshSeconds));
}

// A browser names the page a form was sent from; a payment may come from the shop's own pages
// only, never from a form on another site. Programs that name no page (the client's tests, curl)
// are let through.
bool ShopRoutes::postedFromHere(const HttpRequest &request) const
{
    std::string origin = request.header("Origin");
    if (origin.empty()) {
        const std::string referer = request.header("Referer");
        if (referer.empty())
            return true;
        origin = originOf(referer);
    }
    origin = lowered(origin);
    // "null" is what a sandboxed frame or a data: page sends: never the shop's own page. The
    // request's own Host proves nothing: a rebinding page sends its own name in both.
    if (origin.empty() || origin == "null")
        return false;
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

void ShopRoutes::confirmPayment(
    const HttpRequest &request, const std::string &key, bool byHomeToken, HttpResponse &response)
{
    if (!postedFromHere(request))
        return html(response, 403, refusedPaymentHtml());
    Order order;
    if (settings.payments) {
        // Money moves only on what a provider vouches for: the button pays sandbox orders alone.
        const auto found = byHomeToken ? std::optional<Order>() : store.findByNumber(key);
        if (byHomeToken || (found && !found->provider.empty()))
            return html(response, 409,
                found ? payPageHtml(viewOf(catalogue, *found, PayPageView::State::Open)) : endedOrderHtml());
    }
    const auto outcome = byHomeToken ? store.payByHomeToken(key, now(), lifetimeMs, &order)
                                     : store.pay(key, now(), lifetimeMs, &order);
    switch (outcome) {
    case Store::PayOutcome::NoSuchOrder:
        return html(response, 404, unknownOrderHtml());
    case Store::PayOutcome::NotEffective:
        // From the home page, a page that names no order: the home page must not hand out its number.
        if (byHomeToken)
            return html(response, 409, endedOrderHtml());
        return html(response, 409, payPageHtml(viewOf(catalogue, order, PayPageView::State::NotEffective)));
    case Store::PayOutcome::Paid: {
        // Never the key itself: the log is not a safe place for secrets.
        const std::string key = order.cardKeyId == soldOutKeyId ? "sold out"
            : order.cardKeyId == linkOnlyKeyId                  ? "link only"
                                                                : "key #" + std::to_string(order.cardKeyId);
        settings.log("order " + order.number + " paid: version " + order.versionId + ", " + formatPrice(order.amount)
            + ", phone " + maskedPhone(order.phone) + ", " + key);
        break;
    }
    case Store::PayOutcome::AlreadyPaid:
    case Store::PayOutcome::WrongAmount: // only a provider's payment names an amount
        break;
    }
    // Answer with a redirect so that reloading the page does not post again; back to the home
    // page for its buttons, which must not learn the order number.
    html(response, 303, std::string());
    response.setHeader("Location", byHomeToken ? "/" : "/pay/" + key);
}

void ShopRoutes::tidy()
{
    const std::int64_t at = now();
    store.keepLatestTime(at);
    store.endExpired(at, lifetimeMs);
    if (settings.payments)
        closeEndedAtProviders();
    const std::int64_t cutoff = at - lifetimeMs - settings.unpaidRetentionSeconds * 1000;
    while (store.deleteUnpaidBefore(cutoff, tidyBatch) == tidyBatch) { }
}

// Asks the provider about an order a client is watching, at most every 10 s per order, on a worker of
// the routes' own: a notification may have been lost, and the sale must not be.
void ShopRoutes::askProviderNow(const Order &order)
{
    const std::int64_t at = now();
    {
        std::lock_guard<std::mutex> guard(queryLock);
        // One query an order at a time, and a bounded few in all: against a slow provider the polls
        // would otherwise queue queries faster than they end. A skipped order is asked at a later poll.
        if (stopping || queriesUnderway.count(order.number) || queriesUnderway.size() >= mostQueriesUnderway)
            return;
        auto &last = lastQueried[order.number];
        if (last != 0 && at - last < 10'000)
            return;
        last = at;
        queriesUnderway.insert(order.number);
        if (lastQueried.size() > 10'000) {
            for (auto it = lastQueried.begin(); it != lastQueried.end();)
                it = at - it->second >= 10'000 ? lastQueried.erase(it) : std::next(it);
        }
    }
    const auto ended = [this, number = order.number] {
        std::lock_guard<std::mutex> guard(queryLock);
        queriesUnderway.erase(number);
    };
    queryWork.post(
        [this, order, ended] {
            askProvider(order);
            ended();
        },
        ended);
}

// What the provider says of an order: paid with the right amount completes it.
void ShopRoutes::askProvider(const Order &order)
{
    const auto trade = settings.payments->query(order.provider, order.number);
    if (!trade.ok) {
        settings.log("order " + order.number + ": asking " + order.provider + " failed: " + trade.reason);
        return;
    }
    if (!trade.paid)
        return;
    Order paid;
    Store::PayOutcome outcome;
    try {
        outcome = store.payByProvider(
            { order.provider, order.number, trade.providerTradeNo, trade.amountCents }, now(), lifetimeMs, &paid);
    } catch (const std::exception &e) {
        // The database away: the next poll asks again.
        settings.log("order " + order.number + ": storing what " + order.provider + " reports failed: " + e.what());
        return;
    }
    if (outcome == Store::PayOutcome::Paid)
        settings.log("order " + order.number + " paid through " + order.provider + " (found by asking), trade "
            + trade.providerTradeNo + (paid.paidLate ? ", late" : ""));
    else if (outcome == Store::PayOutcome::WrongAmount)
        settings.log("order " + order.number + ": " + order.provider + " reports a payment of "
            + std::to_string(trade.amountCents) + " cents, not the order's");
}

// A provider's notification: stored before it is acknowledged, so that a crash in between makes the
// provider send it again rather than lose it; answered as the provider's protocol asks.
void ShopRoutes::takeNotification(const HttpRequest &request, const std::string &provider, HttpResponse &response)
{
    const auto verdict = settings.payments->notification(
        provider, request,
        [this, &provider](const std::string &number) -> std::optional<std::int64_t> {
            const auto order = store.findByNumber(number);
            if (!order || order->provider != provider)
                return std::nullopt;
            return order->amount;
        },
        now() / 1000);
    if (!verdict.verified) {
        settings.log("notification from " + provider + " refused: " + verdict.reason);
    } else if (verdict.paid) {
        Order order;
        const auto outcome = store.payByProvider(
            { provider, verdict.orderNumber, verdict.providerTradeNo, verdict.amountCents }, now(), lifetimeMs, &order);
        if (outcome == Store::PayOutcome::Paid) {
            const std::string key = order.cardKeyId == soldOutKeyId ? "sold out"
                : order.cardKeyId == linkOnlyKeyId                  ? "link only"
                                                                    : "key #" + std::to_string(order.cardKeyId);
            settings.log("order " + order.number + " paid through " + provider + ", trade " + verdict.providerTradeNo
                + (order.paidLate ? ", late" : "") + ": version " + order.versionId + ", " + formatPrice(order.amount)
                + ", phone " + maskedPhone(order.phone) + ", " + key);
        } else if (outcome != Store::PayOutcome::AlreadyPaid) {
            // Checked against the order a moment ago; say so, and let the provider try again.
            json(response, 409, errorJson("the order no longer matches the payment"));
            return;
        }
    }
    response.status = verdict.httpStatus;
    response.contentType = verdict.contentType;
    response.body = verdict.answer;
}

// Ended orders are closed at their provider, so that their QR codes cannot be paid any more. A
// close the provider refuses may be a trade already paid, whose notification is late or lost: then
// the provider is asked, and the payment completes the order (late).
void ShopRoutes::stopProviderCalls()
{
    stopping = true;
    if (settings.payments)
        settings.payments->stopCalls();
}

void ShopRoutes::closeEndedAtProviders()
{
    for (const auto &[number, provider] : store.ordersToClose(20)) {
        if (stopping)
            return;
        const auto closed = settings.payments->close(provider, number);
        if (closed.ok) {
            store.markClosedAtProvider(number);
            continue;
        }
        const auto trade = settings.payments->query(provider, number);
        if (trade.ok && trade.paid) {
            Order paid;
            if (store.payByProvider(
                    { provider, number, trade.providerTradeNo, trade.amountCents }, now(), lifetimeMs, &paid)
                == Store::PayOutcome::Paid)
                settings.log("order " + number + " paid through " + provider + " (found by asking), trade "
                    + trade.providerTradeNo + ", late");
        } else {
            settings.log("order " + number + ": closing at " + provider + " failed: " + closed.reason);
        }
    }
}

} // namespace shop
