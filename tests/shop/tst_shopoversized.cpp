#include "shopprocess.h"
#include "shoptestbed.h"

#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Requests far larger than any client sends, each on its own socket: the shop refuses them or
// answers within bounds, and its memory stays small however much is sent.
class TestShopOversized : public QObject
{
    Q_OBJECT

private slots:
    void boundedAnswerAndMemory_data();
    void boundedAnswerAndMemory();
};

namespace {

// What became of one oversized request.
struct Outcome
{
    std::size_t sent = 0;
    bool cutOff = false; // the shop closed the connection before the request was all sent
    int status = 0; // 0: no answer read
    std::size_t bodyBytes = 0;
};

// Sends head, then unit repeated times, then tail, until all is sent or the shop hangs up, and
// reads whatever answer comes.
Outcome sendOversized(
    int port, const std::string &head, const std::string &unit, std::size_t times, const std::string &tail)
{
    Outcome outcome;
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(sock);
        return outcome;
    }
    timeval patience { 5, 0 };
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::string received;
    auto sendAll = [&](const std::string &bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t put = ::send(sock, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            at += std::size_t(put);
            outcome.sent += std::size_t(put);
        }
        // An early answer means the shop has stopped reading.
        char buffer[16384];
        const ssize_t got = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            received.append(buffer, std::size_t(got));
        return got != 0 && received.empty();
    };
    bool whole = sendAll(head);
    for (std::size_t i = 0; whole && i < times; ++i)
        whole = sendAll(unit);
    whole = whole && sendAll(tail);
    outcome.cutOff = !whole;
    char buffer[65536];
    pollfd wait { sock, POLLIN, 0 };
    while (::poll(&wait, 1, 5000) > 0) {
        const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, std::size_t(got));
    }
    ::close(sock);
    if (received.rfind("HTTP/1.", 0) == 0)
        outcome.status = std::atoi(received.c_str() + received.find(' ') + 1);
    const auto headEnd = received.find("\r\n\r\n");
    if (headEnd != std::string::npos)
        outcome.bodyBytes = received.size() - headEnd - 4;
    return outcome;
}

const char *const picture = "/static/pictures/coupon.png";
// The shop at rest takes about 8 MB; every request here fits in a few times that.
constexpr qint64 residentLimitKb = 32 * 1024;

} // namespace

void TestShopOversized::boundedAnswerAndMemory_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("times");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("refused"); // else: the picture, whole and once

    const QByteArray get = "GET /exe/domain2025.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const QByteArray ranges
        = QByteArray("GET ") + picture + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + "Range: bytes=0-";
    QTest::newRow("100,000 header lines")
        << get << QByteArray("X-Line: a\r\n") << 100000 << QByteArray("\r\n") << 1 << true;
    QTest::newRow("200 MB in one header")
        << get + "X-Big: " << QByteArray(65536, 'a') << 3052 << QByteArray("\r\n\r\n") << 1 << true;
    QTest::newRow("request line of 1 MB") << QByteArray("GET /exe/domain2025.json?x=") << QByteArray(1024, 'a') << 1024
                                          << QByteArray(" HTTP/1.1\r\n\r\n") << 1 << true;
    QTest::newRow("pay page post of 100 MB")
        << QByteArray("POST /pay/20230101000000123 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n")
        << QByteArray(65536, 'a') << 1600 << QByteArray() << 1 << true;
    QTest::newRow("2,700 ranges of a picture")
        << ranges << QByteArray(",0-") << 2699 << QByteArray("\r\n\r\n") << 1 << false;
    QTest::newRow("2,700 ranges of a picture on 64 connections at once")
        << ranges << QByteArray(",0-") << 2699 << QByteArray("\r\n\r\n") << 64 << false;
}

void TestShopOversized::boundedAnswerAndMemory()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, unit);
    QFETCH(int, times);
    QFETCH(QByteArray, tail);
    QFETCH(int, connections);
    QFETCH(bool, refused);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    ShopProcess shop({ "serve", "--port", "0", "--db", home.path() + "/shop.db", "--threads", "2" }, home.path());
    QVERIFY(shop.waitUntilListening());
    // The rows name the host without the port, which is not known until now.
    head.replace("Host: 127.0.0.1\r\n", "Host: 127.0.0.1:" + QByteArray::number(shop.port()) + "\r\n");
    const std::size_t pictureBytes = ShopTestbed::getAt(shop.port(), picture).body.size();
    QVERIFY(pictureBytes > 1000);

    std::vector<Outcome> outcomes(static_cast<std::size_t>(connections));
    std::vector<std::thread> senders;
    for (int i = 0; i < connections; ++i)
        senders.emplace_back([&, i] {
            outcomes[std::size_t(i)] = sendOversized(
                shop.port(), head.toStdString(), unit.toStdString(), std::size_t(times), tail.toStdString());
        });
    for (auto &sender : senders)
        sender.join();

    const std::size_t whole
        = std::size_t(head.size()) + std::size_t(unit.size()) * std::size_t(times) + std::size_t(tail.size());
    for (const auto &outcome : outcomes) {
        const QString said = QString("sent %1 of %2 bytes, %3, status %4, %5 bytes of body")
                                 .arg(outcome.sent)
                                 .arg(whole)
                                 .arg(outcome.cutOff ? "cut off" : "all sent")
                                 .arg(outcome.status)
                                 .arg(outcome.bodyBytes);
        if (refused) {
            QVERIFY2((outcome.status >= 400 && outcome.status < 500) || (outcome.cutOff && outcome.status == 0),
                qPrintable(said));
        } else {
            QVERIFY2(outcome.status == 200 && outcome.bodyBytes == pictureBytes, qPrintable(said));
        }
        if (&outcome == &outcomes.front())
            qDebug() << qPrintable(said);
    }

    QCOMPARE(ShopTestbed::getAt(shop.port(), "/exe/domain2025.json").status, 200);
    const qint64 peakKb = shop.memoryKilobytes("VmHWM");
    qDebug() << "peak resident memory" << peakKb << "kB";
#if defined(__SANITIZE_ADDRESS__)
    // Built with AddressSanitizer (the shop too), whose shadow memory and quarantine dwarf the
    // shop's own: the answers above still count, the memory does not.
    Q_UNUSED(residentLimitKb)
#else
    QVERIFY2(peakKb > 0 && peakKb < residentLimitKb, qPrintable(QString("peak resident memory %1 kB").arg(peakKb)));
#endif
}

QTEST_GUILESS_MAIN(TestShopOversized)
#include "tst_shopoversized.moc"
