/*
 * Serves the shop inside the test's own process and talks to it over real HTTP on the loopback
 * address. start() writes the catalogue, opens the store, fills the settings from the public
 * fields and brings up the server; stop() takes server and store down but keeps the folder, so the
 * next start() finds the same database file. Requests go through httplib or, where the exact bytes
 * or the source address matter, through the plain socket in exchange(); both ways fill the same
 * Answer. The server reaches the clock and the log through callbacks into this object, hence the
 * atomic and the mutex.
 */
#include "shoptestbed.h"

#include "catalogue.h"
#include "shopserver.h"
#include "store.h"

#include <QByteArray>
#include <QDir>
#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The relative paths, pictures/icon.png and pages/download.html, name the two files that the
// constructor writes into the folder where start() puts the catalogue.
const char *const testCatalogue = R"json({
    "product": {
        "id": "449",
        "name": "测试商品",
        "icon": "pictures/icon.png",
        "backgroundImage": "",
        "serviceContent": "永久授权",
        "installContent": "下载后输入卡密",
        "customServiceUrl": "https://service.example/kefu",
        "payModel": "1",
        "coupon1": 10,
        "coupon2": 15,
        "couponPng": "",
        "scanPng": ""
    },
    "versions": [
        {"id": "1", "name": "标准版", "url": "https://download.example/1", "price": "39.90"},
        {"id": "2", "name": "专业版", "url": "https://download.example/2", "price": "69.90",
         "prePrice": "49.90", "prePrice2": "19.90", "diffPrice": "20.00"},
        {"id": "3", "name": "便携版", "url": "pages/download.html", "url2": "https://mirror.example/3",
         "price": "25.90", "delivery": "link"}
    ],
    "config": {
        "showKefuBtn": true,
        "text1": {"text": "请扫码支付", "r": 51, "g": 51, "b": 51},
        "text3": {"text": "原价$price$元", "r": 230, "g": 67, "b": 64}
    }
})json";

// Not a real PNG: the shop serves bytes, it does not read them.
const char *const iconBytes = "\x89PNG\r\n\x1a\n-test-icon-";

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // A stream that failed to open stays failed, so this one check covers the opening as well as
    // the write.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

ShopTestbed::Answer toAnswer(const httplib::Result &result)
{
    ShopTestbed::Answer answer;
    // Without an answer, as on a refused connection or a timeout, status stays 0 and json stays
    // null rather than discarded.
    if (!result)
        return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.contentType = result->get_header_value("Content-Type");
    answer.location = result->get_header_value("Location");
    // Lower-case names let tests look a header up whatever its spelling. If a header is repeated,
    // the last value read wins.
    for (const auto &[name, value] : result->headers)
        answer.headers[QByteArray::fromStdString(name).toLower().toStdString()] = value;
    // The false turns exceptions off: a body that is not JSON, such as an HTML page, gives a
    // discarded value instead of ending the test.
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

httplib::Client clientFor(int port)
{
    httplib::Client client("127.0.0.1", port);
    // Targets arrive encoded; httplib must not encode them a second time.
    client.set_url_encode(false);
    // Both limits are in seconds; a shop that hangs then shows up as status 0 instead of blocking
    // the test run.
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
}

} // namespace

// The clock starts at a fixed number of milliseconds and moves only through advanceClock(), so
// what depends on it does not vary with the speed of the test.
ShopTestbed::ShopTestbed()
    : clock(1'700'000'000'000)
{
    catalogue = nlohmann::ordered_json::parse(testCatalogue);
    const std::string root = folder.path().toStdString();
    QDir(folder.path()).mkpath("pictures");
    QDir(folder.path()).mkpath("pages");
    writeFile(root + "/pictures/icon.png", iconBytes);
    writeFile(root + "/pages/download.html", "<p>download</p>");
}

ShopTestbed::~ShopTestbed() { stop(); }

std::string ShopTestbed::databasePath() const { return folder.path().toStdString() + "/shop.db"; }

// Call stop() before starting again: the running server was built on the store that this replaces.
// Changes to the public settings take effect only here.
void ShopTestbed::start()
{
    const std::string cataloguePath = folder.path().toStdString() + "/catalogue.json";
    writeFile(cataloguePath, catalogue.dump(2));
    openStore = std::make_unique<shop::Store>(database.empty() ? databasePath() : database);
    shop::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = listenPort;
    settings.payments = payments;
    settings.orderLifetimeSeconds = lifetimeSeconds;
    settings.threads = 2;
    settings.publicBase = publicBase;
    settings.tidyIntervalMs = tidyIntervalMs;
    // An empty RateLimit replaces all four limits; with rateLimits set, the defaults of
    // ServerSettings stay in force.
    if (!rateLimits)
        settings.lookupLimit = settings.orderLimit = settings.numberLookupLimit = settings.homePageLimit
            = shop::RateLimit {};
    // The clock is read anew at each call, so advanceClock() reaches a running shop. The callbacks
    // hold this, one reason the testbed must not be copied.
    settings.clock = [this] { return clock.load(); };
    settings.log = [this](const std::string &line) {
        std::lock_guard<std::mutex> guard(logLock);
        logText += line + "\n";
    };
    server = std::make_unique<shop::ShopServer>(shop::Catalogue::load(cataloguePath), *openStore, settings);
    // With listenPort 0 the port is known only once bind() has returned it, and get() and post()
    // depend on boundPort.
    boundPort = server->bind();
    baseUrl = server->baseUrl();
    server->start();
}

void ShopTestbed::stop()
{
    // The server goes first because it works on the store. Resetting an empty pointer does
    // nothing, so the destructor may call this after an explicit stop() or without any start().
    server.reset();
    openStore.reset();
}

ShopTestbed::Answer ShopTestbed::getAt(int port, const std::string &target)
{
    auto client = clientFor(port);
    return toAnswer(client.Get(target.c_str()));
}

ShopTestbed::Answer ShopTestbed::postAt(int port, const std::string &target)
{
    auto client = clientFor(port);
    // What a browser sends for a form without fields.
    return toAnswer(client.Post(target.c_str(), "", "application/x-www-form-urlencoded"));
}

std::string ShopTestbed::encode(const std::string &value)
{
    // Everything but letters, digits and "-._~" is encoded, byte by byte: "a+b 1" becomes
    // "a%2Bb%201". Apply it to single values, not to a whole target, whose "?" and "&" it would
    // encode too.
    return QByteArray::fromStdString(value).toPercentEncoding().toStdString();
}

ShopTestbed::Answer ShopTestbed::exchange(int port, const std::string &method, const std::string &target,
    const std::vector<std::string> &headerLines, const std::string &sourceAddress)
{
    // Each early return gives this Answer with status 0, whether the socket failed or no complete
    // head arrived.
    Answer answer;
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return answer;
    // The port is left 0, so the system picks one; only the address is fixed, which lets a test
    // appear as several clients.
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress.c_str(), &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    // The comparison ignores case, so a test's own "HOST:" line also keeps the default from being
    // added beside it.
    if (std::none_of(headerLines.begin(), headerLines.end(),
            [](const std::string &line) { return QByteArray::fromStdString(line).toLower().startsWith("host:"); }))
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // The loop below does not look at Content-Length; it knows the end of the answer by the shop
    // closing the connection.
    request += "Connection: close\r\n";
    for (const auto &line : headerLines)
        request += line + "\r\n";
    if (method == "POST")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n";
    request += "\r\n";
    std::string received;
    // bind() must come before connect(), which would otherwise choose the source address itself.
    // MSG_NOSIGNAL makes a closed connection an error instead of a SIGPIPE that ends the test
    // program.
    if (::bind(sock, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
        && ::connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0
        && ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[16384];
        pollfd wait { sock, POLLIN, 0 };
        // The ten seconds apply to each wait for more bytes, not to the whole answer; after a
        // timeout, what has arrived is still parsed.
        while (::poll(&wait, 1, 10000) > 0) {
            const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, std::size_t(got));
        }
    }
    ::close(sock);
    const auto headEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos)
        return answer;
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so atoi starts at 9 and stops after
    // 404.
    answer.status = std::atoi(received.c_str() + received.find(' ') + 1);
    std::size_t line = received.find("\r\n") + 2;
    // The last header line ends at headEnd itself, so line then becomes headEnd + 2 and the loop
    // ends.
    while (line < headEnd) {
        const auto end = received.find("\r\n", line);
        const auto colon = received.find(':', line);
        // In a line without a colon, find() runs on into later lines or gives npos; either way the
        // result is not below end and the line is skipped.
        if (colon < end) {
            std::string name = received.substr(line, colon - line);
            for (auto &c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            answer.headers[name]
                = QByteArray::fromStdString(received.substr(colon + 1, end - colon - 1)).trimmed().toStdString();
        }
        line = end + 2;
    }
    // The body is kept as it came over the wire; a chunked transfer coding would not be undone.
    answer.body = received.substr(headEnd + 4);
    // operator[] adds an empty entry for a missing header, so after exchange() test these two for
    // emptiness, not for presence.
    answer.contentType = answer.headers["content-type"];
    answer.location = answer.headers["location"];
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

ShopTestbed::Answer ShopTestbed::createOrder(const std::string &phone, const std::string &versionId, bool useCoupon,
    bool useCoupon2, const std::string &payModel) const
{
    return get("/public/order.json?phone=" + encode(phone) + "&versionId=" + encode(versionId)
        + "&useCoupon=" + (useCoupon ? "true" : "false") + "&useCoupon2=" + (useCoupon2 ? "true" : "false")
        + "&payModel=" + encode(payModel));
}

ShopTestbed::Answer ShopTestbed::lookup(const std::string &phone, const std::string &versionId) const
{
    // A lookup goes to the same address as an order, with both coupons off and this payModel in
    // place of a real choice.
    return createOrder(phone, versionId, false, false, "9527");
}

ShopTestbed::Answer ShopTestbed::askOrder(const std::string &id) const
{
    return get("/public/askOrder.json?id=" + encode(id));
}

ShopTestbed::Answer ShopTestbed::queryByOrderNumber(const std::string &number) const
{
    return get("/public/queryByOrderNumber?id=" + encode(number));
}

ShopTestbed::Answer ShopTestbed::pay(const std::string &number) const { return post("/pay/" + encode(number)); }

std::string ShopTestbed::log() const
{
    // The copy is made while the lock is held, so a line being added by the server cannot tear it.
    std::lock_guard<std::mutex> guard(logLock);
    return logText;
}

// keySerial runs on across versions and restarts, so no key repeats within one testbed: two keys
// for version "1" are KEY-1-1 and KEY-1-2, and the next for version "2" is KEY-2-3. The store must
// be open, so call it between start() and stop().
std::vector<std::string> ShopTestbed::stockKeys(const std::string &versionId, int count)
{
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back("KEY-" + versionId + "-" + std::to_string(++keySerial));
    openStore->addKeys(versionId, keys, clock.load());
    return keys;
}
