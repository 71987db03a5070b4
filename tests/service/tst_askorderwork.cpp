#include "askorderwork.h"
#include "scriptedserver.h"
#include "shopclient.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace {

const char statusPath[] = "/public/askOrder.json";
const char pending[] = R"({"effective":true,"status":0})";
const char paid[] = R"({"effective":true,"status":1,"orderId":"ALI-88","cardamom":"KEY-5521","cardamomId":"c7",)"
                    R"("tel":"13800138000","versionItem":{"id":"v2","name":"Pro"}})";

QString statusQuery(const QString &id) { return QStringLiteral("/public/askOrder.json?id=") + id; }

// Receives the worker's outcomes on the test thread, queued, as the pay page does.
class Outcomes : public QObject
{
public:
    explicit Outcomes(AskOrderWork *work)
    {
        connect(work, &AskOrderWork::finished, this, [this](const AskOrder &answer, const QString &queriedId) {
            seen << QStringLiteral("finished ") + queriedId;
            this->answer = answer;
        });
        connect(work, &AskOrderWork::orderNotEffective, this,
            [this](const QString &queriedId) { seen << QStringLiteral("notEffective ") + queriedId; });
    }

    QStringList seen;
    AskOrder answer;
};

// A started worker with its outcome recorder; stopped and joined on destruction.
struct Poller
{
    Poller()
        : work(new AskOrderWork)
        , outcomes(work.get())
    {
        work->start();
    }
    ~Poller()
    {
        work->requestStop();
        work->wait(10000);
    }

    std::unique_ptr<AskOrderWork> work;
    Outcomes outcomes;
};

// Milliseconds since clock when the shop has received count requests; -1 on timeout. Polls
// closely so that the times of two requests can be compared.
qint64 requestArrival(const ScriptedServer &server, int count, const QElapsedTimer &clock, int timeoutMs = 8000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (server.requests().size() < count) {
        if (deadline.hasExpired())
            return -1;
        QTest::qWait(1);
    }
    return clock.elapsed();
}

} // namespace

Q_DECLARE_METATYPE(ScriptedServer::Answer)

// One scripted shop for the whole run: the shop's address is discovered once per process.
class TestAskOrderWork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void noQueryWithoutOrderIdThenOneQueryForAPaidOrder();
    void nextQueryWaitsTheInterval_data();
    void nextQueryWaitsTheInterval();
    void pauseDuringTheSleepHoldsTheNextQueryUntilResume();
    void notEffectiveWaitsForTheNextOrderAndPollsIt();
    void answerNamesTheOrderItAskedAbout_data();
    void answerNamesTheOrderItAskedAbout();
    void stopEndsAtOnceSilently_data();
    void stopEndsAtOnceSilently();
    void destroyedWorkerLeavesLaterThreadsFreeToAsk();

private:
    ScriptedServer server;
};

void TestAskOrderWork::initTestCase()
{
    qRegisterMetaType<AskOrder>("AskOrder");
    // A stop that failed to abort a hanging query shows up as a failure, not as a long wait.
    qputenv("QUILLMERE_REQUEST_TIMEOUT_MS", "6000");
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    // Discovery here, on the GUI thread, as start-up does before any worker runs.
    QCOMPARE(createUrl(QString()), server.baseUrl());
}

void TestAskOrderWork::init()
{
    server.setJson(statusPath, pending);
    server.clearRequests();
}

void TestAskOrderWork::noQueryWithoutOrderIdThenOneQueryForAPaidOrder()
{
    server.setJson(statusPath, paid);
    Poller poller;
    QTest::qWait(300);
    poller.work->setOrderId(QByteArray());
    QTest::qWait(300);
    QCOMPARE(server.requests(), QStringList());

    poller.work->setOrderId("1702");
    QTRY_COMPARE_WITH_TIMEOUT(poller.outcomes.seen, QStringList { "finished 1702" }, 5000);
    QVERIFY2(poller.work->wait(2000), "the loop goes on after a paid answer");
    QCOMPARE(server.requests(), QStringList { statusQuery("1702") });
    QCOMPARE(poller.outcomes.answer.status, 1);
    QCOMPARE(poller.outcomes.answer.orderId, QStringLiteral("ALI-88"));
    QCOMPARE(poller.outcomes.answer.cardamom, QStringLiteral("KEY-5521"));
    QCOMPARE(poller.outcomes.answer.cardamomId, QStringLiteral("c7"));
    QCOMPARE(poller.outcomes.answer.tel, QStringLiteral("13800138000"));
    QCOMPARE(poller.outcomes.answer.versionItem.name, QStringLiteral("Pro"));
}

void TestAskOrderWork::nextQueryWaitsTheInterval_data()
{
    QTest::addColumn<ScriptedServer::Answer>("firstAnswer");
    QTest::addColumn<QByteArray>("idDuringTheSleep"); // empty: the same order is asked about again

    ScriptedServer::Answer slowPending;
    slowPending.body = pending;
    slowPending.delayMs = 400;
    ScriptedServer::Answer quickPending;
    quickPending.body = pending;
    ScriptedServer::Answer serverError;
    serverError.status = 500;
    serverError.body = R"({"effective":false})";
    ScriptedServer::Answer dropped;
    dropped.body = paid;
    dropped.drop = true;
    ScriptedServer::Answer array;
    // Not an object, though it holds one that would read as paid.
    array.body = std::string("[") + paid + "]";

    // The interval counts from the end of a query, so a slow answer pushes the next query back.
    QTest::newRow("pending, answered after 400 ms") << slowPending << QByteArray();
    // A new id does not cut the interval short.
    QTest::newRow("pending, then a new id") << quickPending << QByteArray("1703");
    // A failed query keeps polling.
    QTest::newRow("500") << serverError << QByteArray();
    QTest::newRow("connection dropped") << dropped << QByteArray();
    QTest::newRow("array instead of an object") << array << QByteArray();
}

void TestAskOrderWork::nextQueryWaitsTheInterval()
{
    QFETCH(ScriptedServer::Answer, firstAnswer);
    QFETCH(QByteArray, idDuringTheSleep);
    server.setAnswer(statusPath, firstAnswer);

    Poller poller;
    QElapsedTimer clock;
    clock.start();
    poller.work->setOrderId("1702");
    const qint64 first = requestArrival(server, 1, clock);
    QVERIFY(first >= 0);
    server.setJson(statusPath, paid);
    if (!idDuringTheSleep.isEmpty()) {
        QTest::qWait(200);
        poller.work->setOrderId(idDuringTheSleep);
    }
    const qint64 second = requestArrival(server, 2, clock);
    QVERIFY(second >= 0);

    // Three seconds from the end of the first query; less 100 ms for how late this thread may
    // notice the first request.
    const qint64 gap = second - first;
    QVERIFY2(gap >= 3000 + firstAnswer.delayMs - 100, qPrintable(QStringLiteral("asked again after %1 ms").arg(gap)));
    QVERIFY2(gap < 3000 + firstAnswer.delayMs + 1500, qPrintable(QStringLiteral("asked again after %1 ms").arg(gap)));
    const QString secondId
        = idDuringTheSleep.isEmpty() ? QStringLiteral("1702") : QString::fromLatin1(idDuringTheSleep);
    QTRY_COMPARE_WITH_TIMEOUT(poller.outcomes.seen, QStringList { "finished " + secondId }, 5000);
    QCOMPARE(server.requests(), QStringList({ statusQuery("1702"), statusQuery(secondId) }));
}

void TestAskOrderWork::pauseDuringTheSleepHoldsTheNextQueryUntilResume()
{
    Poller poller;
    QElapsedTimer clock;
    clock.start();
    poller.work->setOrderId("1702");
    QVERIFY(requestArrival(server, 1, clock) >= 0);
    poller.work->pause();
    server.setJson(statusPath, paid);

    // Well past the interval: a paused loop does not ask.
    QTest::qWait(3600);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(poller.outcomes.seen.isEmpty());

    clock.restart();
    poller.work->resume();
    const qint64 afterResume = requestArrival(server, 2, clock);
    QVERIFY(afterResume >= 0);
    QVERIFY2(afterResume < 1000, qPrintable(QStringLiteral("asked %1 ms after resume").arg(afterResume)));
    QTRY_COMPARE_WITH_TIMEOUT(poller.outcomes.seen, QStringList { "finished 1702" }, 5000);
}

void TestAskOrderWork::notEffectiveWaitsForTheNextOrderAndPollsIt()
{
    // Not effective wins over a paid status.
    server.setJson(statusPath, R"({"effective":false,"status":1,"cardamom":"KEY-OLD"})");
    Poller poller;
    poller.work->setOrderId("1702");
    QTRY_COMPARE_WITH_TIMEOUT(poller.outcomes.seen, QStringList { "notEffective 1702" }, 5000);
    QVERIFY2(poller.work->isRunning(), "the loop ended with the order that is no longer effective");

    // The old order is not asked about again.
    QTest::qWait(500);
    QCOMPARE(server.requests(), QStringList { statusQuery("1702") });

    server.setJson(statusPath, pending);
    QElapsedTimer clock;
    clock.start();
    poller.work->setOrderId("1810");
    QVERIFY(requestArrival(server, 2, clock) >= 0);
    server.setJson(statusPath, paid);
    QVERIFY(requestArrival(server, 3, clock) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(poller.outcomes.seen, QStringList({ "notEffective 1702", "finished 1810" }), 5000);
    QCOMPARE(poller.outcomes.answer.cardamom, QStringLiteral("KEY-5521"));
    QCOMPARE(server.requests(), QStringList({ statusQuery("1702"), statusQuery("1810"), statusQuery("1810") }));
}

void TestAskOrderWork::answerNamesTheOrderItAskedAbout_data()
{
    QTest::addColumn<QByteArray>("firstAnswer");
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QStringList>("queriedIds");

    // The page installed the next order while the old one was being asked about.
    QTest::newRow("not effective: the newer id is kept and polled")
        << QByteArray(R"({"effective":false,"status":0})") << QStringList({ "notEffective 1702", "finished 1810" })
        << QStringList({ "1702", "1810" });
    QTest::newRow("paid: the earlier order is the one reported")
        << QByteArray(paid) << QStringList { "finished 1702" } << QStringList { "1702" };
}

void TestAskOrderWork::answerNamesTheOrderItAskedAbout()
{
    QFETCH(QByteArray, firstAnswer);
    QFETCH(QStringList, outcomes);
    QFETCH(QStringList, queriedIds);
    ScriptedServer::Answer slow;
    slow.body = firstAnswer.toStdString();
    slow.delayMs = 500;
    server.setAnswer(statusPath, slow);

    Poller poller;
    poller.work->setOrderId("1702");
    QVERIFY(server.waitForRequests(1));
    server.setJson(statusPath, paid);
    poller.work->setOrderId("1810");

    QTRY_COMPARE_WITH_TIMEOUT(poller.outcomes.seen, outcomes, 5000);
    QVERIFY(poller.work->wait(2000));
    QStringList queries;
    for (const QString &id : queriedIds)
        queries << statusQuery(id);
    QCOMPARE(server.requests(), queries);
}

void TestAskOrderWork::stopEndsAtOnceSilently_data()
{
    QTest::addColumn<QByteArray>("orderId");
    QTest::addColumn<bool>("pausedFirst");
    QTest::addColumn<bool>("queryHangs");

    QTest::newRow("no order id") << QByteArray() << false << false;
    QTest::newRow("paused") << QByteArray("1702") << true << false;
    QTest::newRow("sleeping the interval") << QByteArray("1702") << false << false;
    QTest::newRow("during a query with no answer") << QByteArray("1702") << false << true;
}

void TestAskOrderWork::stopEndsAtOnceSilently()
{
    QFETCH(QByteArray, orderId);
    QFETCH(bool, pausedFirst);
    QFETCH(bool, queryHangs);
    if (queryHangs) {
        ScriptedServer::Answer hanging;
        hanging.hang = true;
        server.setAnswer(statusPath, hanging);
    }

    Poller poller;
    if (pausedFirst)
        poller.work->pause();
    poller.work->setOrderId(orderId);
    const QStringList queries = orderId.isEmpty() || pausedFirst ? QStringList() : QStringList { statusQuery("1702") };
    if (!queries.isEmpty())
        QVERIFY(server.waitForRequests(queries.size()));
    QTest::qWait(200);

    QElapsedTimer clock;
    clock.start();
    poller.work->requestStop();
    QVERIFY2(poller.work->wait(500), "the loop went on after the stop");
    QVERIFY2(clock.elapsed() < 500, qPrintable(QStringLiteral("stopped after %1 ms").arg(clock.elapsed())));
    // Time for an outcome the stop failed to hold back to arrive.
    QTest::qWait(100);
    QCOMPARE(poller.outcomes.seen, QStringList());
    QCOMPARE(server.requests(), queries);
}

namespace {

// Any thread making one status query, as a pool thread would.
class ProbeThread : public QThread
{
public:
    void run() override
    {
        try {
            getJson(createUrl(statusQuery(QStringLiteral("probe"))), [](const QJsonDocument &) { return 0; });
            outcome = QStringLiteral("answered");
        } catch (const std::exception &error) {
            outcome = QString::fromUtf8(error.what());
        }
    }

    QString outcome;
};

} // namespace

void TestAskOrderWork::destroyedWorkerLeavesLaterThreadsFreeToAsk()
{
    // Thread objects come and go at reused addresses: build the next one where the worker was.
    static_assert(sizeof(ProbeThread) <= sizeof(AskOrderWork), "the probe must fit where the worker was");
    alignas(AskOrderWork) alignas(ProbeThread) unsigned char storage[sizeof(AskOrderWork)];

    auto *work = new (storage) AskOrderWork;
    work->start();
    work->requestStop();
    QVERIFY(work->wait(2000));
    work->~AskOrderWork();

    auto *probe = new (storage) ProbeThread;
    probe->start();
    QVERIFY(probe->wait(8000));
    const QString outcome = probe->outcome;
    probe->~ProbeThread();
    QCOMPARE(outcome, QStringLiteral("answered"));
}

QTEST_MAIN(TestAskOrderWork)
#include "tst_askorderwork.moc"
