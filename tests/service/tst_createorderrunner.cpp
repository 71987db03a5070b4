#include "createorderrunner.h"
#include "scriptedserver.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QThreadPool>
#include <QtTest>

namespace {

const char orderPath[] = "/public/order.json";

VersionItem chosenVersion()
{
    VersionItem item;
    item.id = QStringLiteral("v2");
    item.name = QStringLiteral("Pro");
    item.price = QStringLiteral("99.00");
    return item;
}

// Receives the runner's signals on the test thread, as the page does: queued, in emission order.
class Outcome : public QObject
{
public:
    explicit Outcome(CreateOrderRunner *runner)
    {
        connect(runner, &CreateOrderRunner::gotoPayPage, this, [this](const VersionItem &item) {
            seen << QStringLiteral("gotoPayPage");
            version = item;
        });
        connect(runner, &CreateOrderRunner::gotoOrderPage, this, [this](const Order &paid) {
            seen << QStringLiteral("gotoOrderPage");
            order = paid;
        });
        connect(runner, &CreateOrderRunner::queryError, this, [this] { seen << QStringLiteral("queryError"); });
        connect(runner, &CreateOrderRunner::phoneOrderNotExits, this,
            [this] { seen << QStringLiteral("phoneOrderNotExits"); });
    }

    QStringList seen;
    VersionItem version;
    Order order;
};

// Runs one lookup to its end and delivers everything it queued; false when it did not end in time.
bool runToEnd(CreateOrderRunner *runner)
{
    QThreadPool::globalInstance()->start(runner);
    if (!QThreadPool::globalInstance()->waitForDone(15000))
        return false;
    QCoreApplication::sendPostedEvents();
    return true;
}

} // namespace

// The shop's address is discovered once per process, so the unreachable case runs first, while
// discovery still points nowhere; the others share one scripted server.
class TestCreateOrderRunner : public QObject
{
    Q_OBJECT

private slots:
    void unreachableShopIsAQueryError();
    void outcomes_data();
    void outcomes();
    void requestWaitsASecondAndCarriesTheFixedParameters();

private:
    ScriptedServer server;
};

void TestCreateOrderRunner::unreachableShopIsAQueryError()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QByteArray deadHost = "127.0.0.1:" + QByteArray::number(closed.serverPort());
    closed.close();
    qputenv("QUILLMERE_BOOTSTRAP_HOST", deadHost);

    auto *runner = new CreateOrderRunner(QStringLiteral("13800138000"), chosenVersion());
    Outcome outcome(runner);
    QVERIFY(runToEnd(runner));

    QCOMPARE(outcome.seen, QStringList { "queryError" });
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
}

void TestCreateOrderRunner::outcomes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QStringList>("expected");

    const QStringList paid { "gotoOrderPage" };
    const QStringList unpaid { "phoneOrderNotExits", "gotoPayPage" };
    const QStringList failed { "queryError" };
    const QByteArray answerVersion = R"("versionItem":{"id":"v9","name":"From the answer"})";

    QTest::newRow("paid order") << 200
                                << QByteArray(R"({"id":"17","orderId":"A17","payStatus":1,"cardamom":"KEY-1",)"
                                       + answerVersion + "}")
                                << false << paid;
    QTest::newRow("unpaid order") << 200 << QByteArray(R"({"id":"17","payStatus":0,)" + answerVersion + "}") << false
                                  << unpaid;
    QTest::newRow("pay status other than 1") << 200 << QByteArray(R"({"id":"17","payStatus":2})") << false << unpaid;
    QTest::newRow("white-space id") << 200 << QByteArray(R"({"id":"  \t ","payStatus":1})") << false << unpaid;
    QTest::newRow("object without an order") << 200 << QByteArray(R"({"msg":"none"})") << false << unpaid;
    QTest::newRow("proxy error page is not an answer")
        << 200 << QByteArray("<html>Bad gateway</html>") << false << failed;
    QTest::newRow("array is not an answer") << 200 << QByteArray("[]") << false << failed;
    QTest::newRow("404") << 404 << QByteArray(R"({"id":"17","payStatus":1})") << false << failed;
    QTest::newRow("500") << 500 << QByteArray() << false << failed;
    QTest::newRow("connection dropped") << 200 << QByteArray(R"({"id":"17","payStatus":1})") << true << failed;
}

void TestCreateOrderRunner::outcomes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    QFETCH(QStringList, expected);
    ScriptedServer::Answer answer;
    answer.status = status;
    answer.body = body.toStdString();
    answer.drop = drop;
    server.setAnswer(orderPath, answer);

    auto *runner = new CreateOrderRunner(QStringLiteral("13800138000"), chosenVersion());
    Outcome outcome(runner);
    QVERIFY(runToEnd(runner));

    QCOMPARE(outcome.seen, expected);
    if (expected.contains("gotoPayPage")) {
        QCOMPARE(outcome.version.id, QStringLiteral("v2"));
        QCOMPARE(outcome.version.name, QStringLiteral("Pro"));
        QCOMPARE(outcome.version.price, QStringLiteral("99.00"));
    }
    if (expected.contains("gotoOrderPage")) {
        QCOMPARE(outcome.order.orderId, QStringLiteral("A17"));
        QCOMPARE(outcome.order.cardamom, QStringLiteral("KEY-1"));
        QCOMPARE(outcome.order.versionItem.id, QStringLiteral("v9"));
    }
}

void TestCreateOrderRunner::requestWaitsASecondAndCarriesTheFixedParameters()
{
    server.setJson(orderPath, R"({"id":"17","payStatus":0})");
    server.clearRequests();

    QElapsedTimer sinceStart;
    sinceStart.start();
    auto *runner = new CreateOrderRunner(QStringLiteral("13912345678"), chosenVersion());
    Outcome outcome(runner);
    QThreadPool::globalInstance()->start(runner);
    QVERIFY(server.waitForRequests(1, 10000));
    const qint64 firstRequestSeenAfter = sinceStart.elapsed();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(15000));

    QVERIFY2(firstRequestSeenAfter >= 1000,
        qPrintable(QStringLiteral("the shop was asked %1 ms after the start").arg(firstRequestSeenAfter)));
    QCOMPARE(server.requests(),
        QStringList {
            "/public/order.json?phone=13912345678&versionId=v2&useCoupon=false&useCoupon2=false&payModel=9527" });
}

QTEST_MAIN(TestCreateOrderRunner)
#include "tst_createorderrunner.moc"
