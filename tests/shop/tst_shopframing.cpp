#include "httpserver.h"
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;

// Where one request ends and the next begins, read strictly; and a status line for every request
// the shop will not serve, whatever stage it is refused at.
class TestShopFraming : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ambiguousRequestsAreRefusedAndClosed_data();
    void ambiguousRequestsAreRefusedAndClosed();
    void everyRefusalHasAStatusLine_data();
    void everyRefusalHasAStatusLine();
    void headsNearTheMemoryLimitAreAnswered();
    void slowBodyIsNotAHead_data();
    void slowBodyIsNotAHead();
    void headAfterAnAnswerIsMeasuredAlone_data();
    void headAfterAnAnswerIsMeasuredAlone();
    void lateHandledRequestIsAnswered();
    void overdueRequestGets408();

private:
    std::unique_ptr<ShopTestbed> shop;
};

namespace {

// All a connection brought back: its answers' status lines, and whether the shop closed it.
struct Conversation
{
    std::vector<int> statuses;
    std::string text;
    bool closedByShop = false;
};

// Sends the pieces on a fresh connection, gapMs apart, then ends the sending side if hangUp, and
// reads until the shop closes it or waitMs passes.
Conversation converse(int port, const std::vector<std::string> &pieces, int gapMs, int waitMs, bool hangUp = false)
{
    Conversation result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return result;
    }
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        if (piece > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        const std::string &bytes = pieces[piece];
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += std::size_t(n);
        }
    }
    if (hangUp) {
        // Apart from the last piece: libmicrohttpd can miss an end of stream that comes with data.
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        ::shutdown(fd, SHUT_WR);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char buffer[16384];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
        pollfd wait { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&wait, 1, int(left)) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            result.closedByShop = true;
            break;
        }
        result.text.append(buffer, std::size_t(got));
    }
    ::close(fd);
    for (std::size_t at = result.text.find("HTTP/1.1 "); at != std::string::npos;
         at = result.text.find("HTTP/1.1 ", at + 1))
        result.statuses.push_back(std::atoi(result.text.c_str() + at + 9));
    return result;
}

// Sends the bytes at once on a fresh connection and reads until the shop closes it or waitMs passes.
Conversation converse(int port, const std::string &bytes, int waitMs = 5000)
{
    return converse(port, std::vector<std::string> { bytes }, 0, waitMs);
}

// "[400]": the status lines, for messages.
std::string shown(const Conversation &talk)
{
    std::string text = "[";
    for (int status : talk.statuses)
        text += (text.size() > 1 ? "," : "") + std::to_string(status);
    return text + "] " + (talk.closedByShop ? "closed" : "left open") + ": " + talk.text.substr(0, 300);
}

std::string headerOf(const std::string &text, const std::string &name)
{
    const auto at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const auto start = at + name.size() + 4;
    return text.substr(start, text.find("\r\n", start) - start);
}

} // namespace

void TestShopFraming::init()
{
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    shop->start();
    shop->stockKeys("1", 2);
}

void TestShopFraming::cleanup() { shop.reset(); }

void TestShopFraming::ambiguousRequestsAreRefusedAndClosed_data()
{
    QTest::addColumn<QString>("framing"); // the request's framing headers, CRLF-separated
    QTest::addColumn<QString>("body"); // sent after the head; a payment of another order follows it
    QTest::addColumn<int>("status");

    QTest::newRow("length and chunked") << "Content-Length: 5\r\nTransfer-Encoding: chunked"
                                        << "0\r\n\r\n"
                                        << 400;
    QTest::newRow("chunked and length") << "Transfer-Encoding: chunked\r\nContent-Length: 0"
                                        << "0\r\n\r\n"
                                        << 400;
    QTest::newRow("two different lengths") << "Content-Length: 0\r\nContent-Length: 5"
                                           << "" << 400;
    QTest::newRow("the same length twice") << "Content-Length: 0\r\nContent-Length: 0"
                                           << "" << 400;
    QTest::newRow("a coding the shop does not know") << "Transfer-Encoding: gzip, chunked"
                                                     << "0\r\n\r\n"
                                                     << 501;
    // libmicrohttpd keeps these under a name that is not Content-Length (or Transfer-Encoding),
    // so what follows the head would be read as the next request.
    QTest::newRow("length with a space before the colon") << "Content-Length : 5"
                                                          << "" << 400;
    QTest::newRow("coding with a tab before the colon") << "Transfer-Encoding\t: chunked"
                                                        << "0\r\n\r\n"
                                                        << 400;
    QTest::newRow("length folded onto the next line") << "Content-Length:\r\n 5"
                                                      << "" << 400;
    QTest::newRow("another field folded") << "X-Note: first\r\n\tsecond"
                                          << "" << 400;
    QTest::newRow("a second, foreign Host") << "Host: shop.example"
                                            << "" << 400;
    QTest::newRow("the same Host twice") << "Host: 127.0.0.1:{port}"
                                         << "" << 400;
    // Lengths libmicrohttpd cannot read: it answers them itself, and must do so once.
    QTest::newRow("length abc") << "Content-Length: abc"
                                << "" << 400;
    QTest::newRow("length +5") << "Content-Length: +5"
                               << "" << 400;
    QTest::newRow("length 5, 5") << "Content-Length: 5, 5"
                                 << "" << 400;
    QTest::newRow("length -1") << "Content-Length: -1"
                               << "" << 400;
    QTest::newRow("length of 23 digits") << "Content-Length: 12345678901234567890123"
                                         << "" << 400;
    QTest::newRow("length one past 64 bits") << "Content-Length: 18446744073709551616"
                                             << "" << 400;
    // Readable, and refused by the shop for its size.
    QTest::newRow("largest length of 64 bits") << "Content-Length: 18446744073709551615"
                                               << "" << 413;
    QTest::newRow("empty length") << "Content-Length: "
                                  << "" << 400;
}

void TestShopFraming::ambiguousRequestsAreRefusedAndClosed()
{
    QFETCH(QString, framing);
    QFETCH(QString, body);
    QFETCH(int, status);

    framing.replace("{port}", QString::number(shop->port()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(shop->port()) + "\r\n";
    const std::string first = shop->createOrder("13800000001", "1").json["orderId"];
    const json smuggled = shop->createOrder("13800000002", "1").json;
    const std::string request = "POST /pay/" + first + " HTTP/1.1\r\n" + host + framing.toStdString() + "\r\n\r\n"
        + body.toStdString() + "POST /pay/" + smuggled["orderId"].get<std::string>() + " HTTP/1.1\r\n" + host
        + "Content-Length: 0\r\n\r\n";

    const auto talk = converse(shop->port(), request);
    QVERIFY2(talk.statuses == std::vector<int>({ status }) && talk.closedByShop, shown(talk).c_str());
    QCOMPARE(headerOf(talk.text, "Content-Type"), std::string("application/json; charset=utf-8"));
    QCOMPARE(shop->askOrder(smuggled["id"]).json["status"], json(0));
    QCOMPARE(shop->store().counts().soldKeys, std::int64_t(0));
}

void TestShopFraming::everyRefusalHasAStatusLine_data()
{
    QTest::addColumn<QByteArray>("head"); // {host}: the Host line
    QTest::addColumn<QByteArray>("pad"); // one header line X-Pad of this many bytes in all
    QTest::addColumn<int>("padBytes");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");

    const QByteArray get = "GET /exe/domain2025.json HTTP/1.1\r\n{host}";
    const QByteArray post = "POST /pay/20230101000000123 HTTP/1.1\r\n{host}";
    QByteArray chunks;
    for (int i = 0; i < 20; ++i)
        chunks += "1000\r\n" + QByteArray(4096, 'a') + "\r\n";
    const QString json = "application/json; charset=utf-8";
    // Heads of about 12 KB fill the connection's memory without overflowing it.
    QTest::newRow("head of 12,040 bytes") << get << QByteArray("X-Pad") << 12040 << QByteArray("\r\n") << 431 << json;
    QTest::newRow("chunked body of 80 KB") << post + "Transfer-Encoding: chunked\r\n"
                                           << QByteArray() << 0 << QByteArray("\r\n") + chunks + "0\r\n\r\n"
                                           << 413 << json;
    QTest::newRow("header line without a colon")
        << get + "no colon here\r\n"
        << QByteArray() << 0 << QByteArray("\r\n") << 400 << "text/html; charset=utf-8";
}

void TestShopFraming::everyRefusalHasAStatusLine()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, pad);
    QFETCH(int, padBytes);
    QFETCH(QByteArray, rest);
    QFETCH(int, status);
    QFETCH(QString, contentType);

    head.replace("{host}", "Host: 127.0.0.1:" + QByteArray::number(shop->port()) + "\r\n");
    QByteArray request = head;
    if (!pad.isEmpty()) {
        const int used = request.size() + rest.size() + pad.size() + 4; // ": " and CRLF
        request += pad + ": " + QByteArray(std::max(0, padBytes - used), 'a') + "\r\n";
        QCOMPARE(request.size() + rest.size(), padBytes);
    }
    request += rest;

    const auto talk = converse(shop->port(), request.toStdString());
    QVERIFY2(talk.statuses == std::vector<int>({ status }) && talk.closedByShop, shown(talk).c_str());
    QCOMPARE(QString::fromStdString(headerOf(talk.text, "Content-Type")), contentType);
    if (contentType.startsWith("text/html"))
        QCOMPARE(headerOf(talk.text, "X-Frame-Options"), std::string("DENY"));
    QCOMPARE(shop->get("/exe/domain2025.json").status, 200);
}

void TestShopFraming::headsNearTheMemoryLimitAreAnswered()
{
    // Every size from one that fits to one that overflows, in a header line and in the request
    // line: answered, or refused with a status line, never closed without a word.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(shop->port()) + "\r\nConnection: close\r\n";
    for (std::size_t size = 11700; size <= 12500; size += 20) {
        for (const bool inTheLine : { false, true }) {
            std::string request;
            if (inTheLine) {
                const std::size_t fixed
                    = std::string("GET /exe/domain2025.json?x= HTTP/1.1\r\n\r\n").size() + host.size();
                request
                    = "GET /exe/domain2025.json?x=" + std::string(size - fixed, 'a') + " HTTP/1.1\r\n" + host + "\r\n";
            } else {
                const std::string start = "GET /exe/domain2025.json HTTP/1.1\r\n" + host + "X-Pad: ";
                request = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
            }
            QCOMPARE(request.size(), size);
            // Waits past the request timeout: an answer only then would be a 408, and wrong.
            const auto talk = converse(shop->port(), request, 15000);
            const bool answered = !inTheLine && talk.statuses == std::vector<int>({ 200 });
            const bool refused = talk.statuses == std::vector<int>({ 431 })
                || (inTheLine && talk.statuses == std::vector<int>({ 414 }));
            const std::string said
                = std::to_string(size) + " bytes, padded in the " + (inTheLine ? "line" : "head") + ": " + shown(talk);
            QVERIFY2((answered || refused) && talk.closedByShop, said.c_str());
            QVERIFY2(!headerOf(talk.text, "Content-Type").empty(), said.c_str());
        }
    }
}

void TestShopFraming::slowBodyIsNotAHead_data()
{
    QTest::addColumn<int>("sent"); // bytes of the announced 30,000, in ten pieces over 1.6 s
    QTest::addColumn<bool>("hangUp"); // the client stops sending after them
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("orderStatus");

    QTest::newRow("whole") << 30000 << false << 303 << 1;
    QTest::newRow("cut off after 20,000 bytes") << 20000 << true << 400 << 0;
}

void TestShopFraming::slowBodyIsNotAHead()
{
    QFETCH(int, sent);
    QFETCH(bool, hangUp);
    QFETCH(int, status);
    QFETCH(int, orderStatus);

    // A body well within its limit but more than a head may hold, still arriving a second after the
    // head: a body like any other, not a head that fills the connection's memory.
    const json order = shop->createOrder("13800000001", "1").json;
    const std::string number = order["orderId"];
    std::vector<std::string> pieces { "POST /pay/" + number + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + std::to_string(shop->port()) + "\r\nContent-Length: 30000\r\nConnection: close\r\n\r\n" };
    for (int i = 0; i < 10; ++i)
        pieces.push_back(std::string(std::size_t(sent / 10), 'a'));
    const auto talk = converse(shop->port(), pieces, 180, 5000, hangUp);
    QVERIFY2(talk.statuses == std::vector<int>({ status }) && talk.closedByShop, shown(talk).c_str());
    if (status == 303)
        QCOMPARE(headerOf(talk.text, "Location"), "/pay/" + number);
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(orderStatus));
}

void TestShopFraming::headAfterAnAnswerIsMeasuredAlone_data()
{
    QTest::addColumn<QByteArray>("second"); // sent on after the first request's answer; {host}: the Host line

    // Neither ever ends, and both fill the connection's memory.
    QTest::newRow("padded in a header line")
        << QByteArray("GET /exe/domain2025.json HTTP/1.1\r\n{host}X-Pad: ") + QByteArray(12000, 'a');
    QTest::newRow("padded in the request line") << QByteArray("GET /exe/domain2025.json?x=") + QByteArray(12000, 'a');
}

void TestShopFraming::headAfterAnAnswerIsMeasuredAlone()
{
    QFETCH(QByteArray, second);

    // What the first request's head was says nothing of the second's: on a kept-alive connection,
    // a head that fills the memory is refused as one, as on a fresh connection.
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(shop->port()) + "\r\n";
    second.replace("{host}", host);
    const std::string first = "GET /exe/domain2025.json HTTP/1.1\r\n" + host.toStdString() + "\r\n";
    const auto talk = converse(shop->port(), { first, second.toStdString() }, 200, 5000);
    QVERIFY2(talk.statuses == std::vector<int>({ 200, 431 }) && talk.closedByShop, shown(talk).c_str());
}

void TestShopFraming::lateHandledRequestIsAnswered()
{
    // The deadline bounds receiving a request; a handler that takes longer still answers.
    shop::HttpSettings settings;
    settings.requestTimeoutSeconds = 1;
    shop::HttpServer server(settings, [](const shop::HttpRequest &, shop::HttpResponse &response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        response.contentType = "text/plain; charset=utf-8";
        response.body = "late but whole";
    });
    const int port = server.bind();
    server.start();
    std::thread running([&server] { server.run(); });
    const auto talk = converse(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10000);
    server.stop();
    running.join();
    QVERIFY2(talk.statuses == std::vector<int>({ 200 }), shown(talk).c_str());
    QVERIFY2(talk.text.find("\r\n\r\nlate but whole") != std::string::npos, talk.text.c_str());
}

void TestShopFraming::overdueRequestGets408()
{
    shop::HttpSettings settings;
    settings.requestTimeoutSeconds = 1;
    shop::HttpServer server(settings, [](const shop::HttpRequest &, shop::HttpResponse &response) {
        response.contentType = "text/plain; charset=utf-8";
        response.body = "never";
    });
    const int port = server.bind();
    server.start();
    std::thread running([&server] { server.run(); });
    // Half a head, and then nothing: cut off at the deadline, with a status line that says why.
    const auto talk = converse(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 10000);
    // A kept-alive connection that idles after its answer is closed without a word.
    const auto idle = converse(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10000);
    server.stop();
    running.join();
    QVERIFY2(talk.statuses == std::vector<int>({ 408 }) && talk.closedByShop, shown(talk).c_str());
    QCOMPARE(headerOf(talk.text, "Content-Type"), std::string("application/json; charset=utf-8"));
    QVERIFY2(idle.statuses == std::vector<int>({ 200 }) && idle.closedByShop, shown(idle).c_str());
}

QTEST_GUILESS_MAIN(TestShopFraming)
#include "tst_shopframing.moc"
