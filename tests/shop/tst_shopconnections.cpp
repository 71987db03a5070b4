#include "shopprocess.h"
#include "shoptestbed.h"

#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Crowds of connections that each hold on to the shop far longer than a request takes, against a
// shop of two threads: none of them may keep a newcomer waiting, or the shop from stopping.
class TestShopConnections : public QObject
{
    Q_OBJECT

private slots:
    void crowdsLeaveRoomForNewcomers_data();
    void crowdsLeaveRoomForNewcomers();
    void oneAddressCannotTakeEveryConnection();
};

namespace {

enum class Kind {
    Idle, // connects and says nothing
    Drip, // sends a request line, then one header line every 250 ms, never the end of the headers
    Poller, // asks for an order's status every 500 ms on a kept-alive connection
};

// count connections of one kind, kept up from a thread of their own until stopped: a connection
// the shop closes is counted and opened again, as an attacker would.
class Crowd
{
public:
    Crowd(int port, Kind kind, int count)
        : port(port)
        , kind(kind)
        , members(std::size_t(count))
    {
        worker = std::thread([this] { run(); });
    }
    ~Crowd()
    {
        stopping = true;
        worker.join();
        for (auto &slot : members)
            if (slot.fd >= 0)
                ::close(slot.fd);
    }

    std::atomic<int> connected { 0 };
    std::atomic<int> closedByShop { 0 };
    std::atomic<int> answers { 0 };

private:
    struct Slot
    {
        int fd = -1;
        std::chrono::steady_clock::time_point next;
    };

    void run()
    {
        using namespace std::chrono;
        // Bounded even if the test never stops it.
        const auto end = steady_clock::now() + seconds(60);
        while (!stopping && steady_clock::now() < end) {
            const auto now = steady_clock::now();
            for (auto &slot : members) {
                if (slot.fd < 0)
                    open(slot, now);
                else
                    drain(slot);
                if (slot.fd >= 0 && now >= slot.next)
                    act(slot, now);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    void open(Slot &slot, std::chrono::steady_clock::time_point now)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        slot.fd = fd;
        ++connected;
        if (kind == Kind::Drip)
            send(slot, ("GET /exe/domain2025.json HTTP/1.1\r\nHost: " + host + "\r\n").c_str());
        slot.next = now;
    }

    void act(Slot &slot, std::chrono::steady_clock::time_point now)
    {
        using namespace std::chrono;
        switch (kind) {
        case Kind::Idle:
            slot.next = now + hours(1);
            break;
        case Kind::Drip:
            send(slot, "X-Drip: a\r\n");
            slot.next = now + milliseconds(250);
            break;
        case Kind::Poller:
            send(
                slot, ("GET /public/askOrder.json?id=0123456789abcdef HTTP/1.1\r\nHost: " + host + "\r\n\r\n").c_str());
            slot.next = now + milliseconds(500);
            break;
        }
    }

    void send(Slot &slot, const char *text)
    {
        if (::send(slot.fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            lost(slot);
    }

    void drain(Slot &slot)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                const QByteArray data(buffer, int(got));
                answers += data.count("HTTP/1.1 200");
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                lost(slot);
            return;
        }
    }

    void lost(Slot &slot)
    {
        ::close(slot.fd);
        slot.fd = -1;
        ++closedByShop;
    }

    const int port;
    const std::string host = "127.0.0.1:" + std::to_string(port); // as the shop names itself
    const Kind kind;
    std::vector<Slot> members;
    std::atomic<bool> stopping { false };
    std::thread worker;
};

constexpr int crowdSize = 200;

} // namespace

void TestShopConnections::crowdsLeaveRoomForNewcomers_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("closedByShop"); // each of them, after the request timeout of 1 s

    QTest::newRow("200 idle connections") << int(Kind::Idle) << true;
    QTest::newRow("200 connections dripping header lines") << int(Kind::Drip) << true;
    QTest::newRow("200 kept-alive pollers") << int(Kind::Poller) << false;
}

void TestShopConnections::crowdsLeaveRoomForNewcomers()
{
    QFETCH(int, kind);
    QFETCH(bool, closedByShop);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    ShopProcess shop(
        { "serve", "--port", "0", "--db", home.path() + "/shop.db", "--threads", "2", "--request-timeout", "1" },
        home.path());
    QVERIFY(shop.waitUntilListening());

    Crowd crowd(shop.port(), Kind(kind), crowdSize);
    QTRY_VERIFY_WITH_TIMEOUT(crowd.connected >= crowdSize, 5000);

    // Newcomers on fresh connections, a few times a second for longer than the request timeout.
    QElapsedTimer running;
    running.start();
    qint64 slowestMs = 0;
    int asked = 0;
    while (running.elapsed() < 2500) {
        QElapsedTimer asking;
        asking.start();
        const auto answer = ShopTestbed::getAt(shop.port(), "/exe/domain2025.json");
        slowestMs = std::max(slowestMs, asking.elapsed());
        QVERIFY2(answer.status == 200, qPrintable(QString("request %1 answered %2").arg(asked).arg(answer.status)));
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    QVERIFY2(slowestMs < 1000, qPrintable(QString("a newcomer waited %1 ms").arg(slowestMs)));

    if (closedByShop) {
        QVERIFY2(crowd.closedByShop >= crowdSize,
            qPrintable(QString("the shop closed %1 of %2").arg(crowd.closedByShop.load()).arg(crowdSize)));
    } else {
        QCOMPARE(crowd.closedByShop.load(), 0);
        // Every poller is answered too, about four times in the run.
        QVERIFY2(crowd.answers >= crowdSize * 3, qPrintable(QString("%1 polls answered").arg(crowd.answers.load())));
    }

    // The crowd is still there, or back, when the shop is told to stop.
    QVERIFY2(crowd.connected - crowd.closedByShop >= crowdSize / 2, "the crowd is connected");
    QElapsedTimer stopping;
    stopping.start();
    QVERIFY2(shop.stopWith(SIGTERM, 2000), "SIGTERM ends the shop within 2 s");
    qDebug() << "stopped in" << stopping.elapsed() << "ms; slowest newcomer" << slowestMs << "ms;"
             << crowd.answers.load() << "polls answered";
}

void TestShopConnections::oneAddressCannotTakeEveryConnection()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    ShopProcess shop({ "serve", "--port", "0", "--db", home.path() + "/shop.db", "--connections", "100",
                         "--connections-per-address", "50" },
        home.path());
    QVERIFY(shop.waitUntilListening());

    // More idle connections from one address than the shop takes from anyone.
    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(shop.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        idle.push_back(fd);
    }
    QElapsedTimer asking;
    asking.start();
    const auto answer = ShopTestbed::exchange(shop.port(), "GET", "/exe/domain2025.json", {}, "127.0.0.2");
    const qint64 waitedMs = asking.elapsed();
    for (int fd : idle)
        ::close(fd);
    QCOMPARE(answer.status, 200);
    QVERIFY2(waitedMs < 1000, qPrintable(QString("another address waited %1 ms").arg(waitedMs)));
}

QTEST_GUILESS_MAIN(TestShopConnections)
#include "tst_shopconnections.moc"
