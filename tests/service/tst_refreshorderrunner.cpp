/*
 * Runs RefreshOrderRunner on the global thread pool against a scripted server and checks which
 * deliveries reach the page, in what order and on which thread. A test scripts the answer, starts
 * a run for a FakePage, waits until the pool is idle, lets the posted deliveries through and then
 * compares the page's log and the server's requests. A shared serial decides which run is current:
 * each start raises it, and a run whose number no longer matches must deliver nothing more. The
 * later tests overtake a run or destroy its page at chosen moments.
 */
#include "orderrefreshreceiver.h"
#include "qrtestsupport.h"
#include "refreshorderrunner.h"
#include "scriptedserver.h"
#include "shopclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <QtTest>

#include <memory>

namespace {

const char orderPath[] = "/public/order.json";
// Has the form that FakePage::refreshFailed logs, the method name, a space and the message, so the
// message text itself is checked too.
const char failed[] = "refreshFailed 创建订单失败!";

// Stands in for the pay page: writes every delivery, in order, to a log that outlives it.
class FakePage : public QObject, public OrderRefreshReceiver
{
public:
    // The log is borrowed, not owned. It belongs to the test object, so it can still be read after
    // the page has been deleted.
    explicit FakePage(QStringList *log)
        : log(log)
    {
    }

    void refreshStarted() override { note(QStringLiteral("refreshStarted")); }
    void refreshFailed(const QString &message) override { note(QStringLiteral("refreshFailed ") + message); }
    void installOrder(const Order &installed) override
    {
        // Only the id goes into the log, enough to tell two runs apart; the whole order is kept
        // for the tests that look at its other fields.
        note(QStringLiteral("installOrder ") + installed.id);
        order = installed;
    }
    void qrcReady(const QImage &picture) override
    {
        note(QStringLiteral("qrcReady"));
        image = picture;
    }
    void qrcShown() override { note(QStringLiteral("qrcShown")); }

    Order order;
    // Stays a null image until qrcReady arrives, which is how a test tells that no picture came.
    QImage image;

private:
    void note(const QString &delivery)
    {
        // A delivery made directly from a worker thread gets a prefix, so every comparison with an
        // expected log fails on it without a check of its own.
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            *log << QStringLiteral("off the GUI thread: ") + delivery;
        else
            *log << delivery;
    }

    QStringList *const log;
};

// Defaults for runs whose choices do not matter. queryCarriesTheChoices replaces all five.
struct Choices
{
    QString phone = QStringLiteral("13800138000");
    QString versionId = QStringLiteral("v2");
    bool useCoupon = false;
    bool useCoupon2 = false;
    QString payModel = QStringLiteral("1");
};

// Starts a run as the page does: counts it in the shared serial and hands it the new count.
void startRun(FakePage *page, const RefreshOrderRunner::Serial &serial, const Choices &choices = Choices())
{
    // The increment makes this run the current one and any earlier run on the same serial stale.
    // With a fresh serial of 0 the first run is number 1.
    const qint64 mine = ++*serial;
    // The page is passed twice because it is both a QObject and an OrderRefreshReceiver. The pool
    // deletes a runnable after it has run unless its autoDelete is turned off, so nothing here
    // does.
    QThreadPool::globalInstance()->start(new RefreshOrderRunner(choices.payModel, page, page, choices.phone,
        choices.versionId, serial, mine, choices.useCoupon, choices.useCoupon2));
}

// Lets every run end, then hands over what they posted to the GUI thread.
void finishRuns()
{
    // Waiting comes first: deliveries posted after sendPostedEvents would stay in the queue. The
    // wait blocks the GUI thread without handling events, so a run that waited for the page to
    // take a delivery would never end and the 15 seconds would run out.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(15000));
    QCoreApplication::sendPostedEvents();
}

RefreshOrderRunner::Serial newSerial(qint64 value = 0) { return std::make_shared<std::atomic<qint64>>(value); }

// The orderId ends in the id, and useCoupon is true although Choices defaults to false, so a test
// can tell the server's values from those the run was started with.
std::string orderJson(const QString &id, const QString &qrc)
{
    QJsonObject version { { "id", "v2" }, { "name", "Pro" }, { "price", "99.00" } };
    QJsonObject order { { "id", id }, { "orderId", "Q20260517" + id }, { "payStatus", 0 }, { "qrc", qrc },
        { "useCoupon", true }, { "payModel", "1" }, { "versionItem", version } };
    return QJsonDocument(order).toJson(QJsonDocument::Compact).toStdString();
}

// A link of exactly length bytes that needs byte mode (lower-case letters).
QString linkOfLength(int length)
{
    // The start is 25 characters long, so the first letter added is 'a' + 25, a 'z', followed by
    // 'a', 'b' and so on. All characters are ASCII, so characters and bytes count the same. A
    // length below 25 still gives the 25-character start.
    QString link = QStringLiteral("https://qr.alipay.com/bax");
    while (link.size() < length)
        link += QChar(QLatin1Char('a' + link.size() % 26));
    return link;
}

} // namespace

// Lets an Answer be stored in a test table column. It has to stand outside any namespace and
// before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(ScriptedServer::Answer)

// One scripted shop for the whole run: the shop's address is discovered once per process.
class TestRefreshOrderRunner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init() before each test function and again before each table row, while
    // initTestCase() runs once.
    void init();
    void staleSerialDeliversNothing();
    void failedCreation_data();
    void failedCreation();
    void successDeliversOrderThenPicture_data();
    void successDeliversOrderThenPicture();
    void runOvertakenInFlightDeliversNothingMore();
    void deliveriesQueuedBeforeANewerStartAreDropped();
    void destroyedPageGetsNothing_data();
    void destroyedPageGetsNothing();
    void queryCarriesTheChoices_data();
    void queryCarriesTheChoices();

private:
    // finishRuns blocks the GUI thread while runs wait for their answers, so the server has to
    // answer without that thread's event loop.
    ScriptedServer server;
    QStringList log;
};

void TestRefreshOrderRunner::initTestCase()
{
    // Must come before the first createUrl call, since an address already discovered would not
    // change any more.
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    // Discovery here, on the GUI thread, as start-up does before any worker runs.
    QCOMPARE(createUrl(QString()), server.baseUrl());
}

void TestRefreshOrderRunner::init()
{
    // Puts back a valid answer, as tests replace it, and empties the requests and the log, which
    // tests compare as a whole.
    server.setJson(orderPath, orderJson(QStringLiteral("5120"), QStringLiteral("https://qr.alipay.com/bax05120")));
    server.clearRequests();
    log.clear();
}

void TestRefreshOrderRunner::staleSerialDeliversNothing()
{
    FakePage page(&log);
    // The serial stands at 7 and the run is given 6, so it is stale before it begins. startRun
    // cannot set this up, because it raises the serial and passes on the new value.
    const RefreshOrderRunner::Serial serial = newSerial(7);
    QThreadPool::globalInstance()->start(new RefreshOrderRunner(QStringLiteral("1"), &page, &page,
        QStringLiteral("13800138000"), QStringLiteral("v2"), serial, 6, false, false));
    finishRuns();

    QCOMPARE(log, QStringList());
    // The run has to stop before asking the shop, not only before delivering: a request could
    // create an order nobody sees.
    QCOMPARE(server.requests(), QStringList());
}

void TestRefreshOrderRunner::failedCreation_data()
{
    QTest::addColumn<ScriptedServer::Answer>("answer");

    ScriptedServer::Answer serverError;
    serverError.status = 500;
    // The body is a complete order, so only the status can make this row fail. The array row
    // likewise wraps a complete order, leaving the outer brackets as the only fault.
    serverError.body = orderJson(QStringLiteral("5120"), QStringLiteral("https://qr.alipay.com/bax05120"));
    ScriptedServer::Answer array;
    array.body = "[" + orderJson(QStringLiteral("5120"), QStringLiteral("https://qr.alipay.com/bax05120")) + "]";
    ScriptedServer::Answer emptyId;
    emptyId.body = orderJson(QString(""), QStringLiteral("https://qr.alipay.com/bax05120"));
    ScriptedServer::Answer numberId;
    // The id has the right digits but is a number, and the link is usable, so the id's type alone
    // decides.
    numberId.body = R"({"id":5120,"qrc":"https://qr.alipay.com/bax05120"})";
    ScriptedServer::Answer emptyQrc;
    emptyQrc.body = orderJson(QStringLiteral("5120"), QString(""));
    ScriptedServer::Answer noQrc;
    noQrc.body = R"({"id":"5120","payStatus":0})";

    QTest::newRow("500") << serverError;
    QTest::newRow("array instead of an object") << array;
    QTest::newRow("empty id") << emptyId;
    QTest::newRow("id a number") << numberId;
    QTest::newRow("empty qrc") << emptyQrc;
    QTest::newRow("no qrc") << noQrc;
}

void TestRefreshOrderRunner::failedCreation()
{
    QFETCH(ScriptedServer::Answer, answer);
    server.setAnswer(orderPath, answer);

    FakePage page(&log);
    startRun(&page, newSerial());
    finishRuns();

    QCOMPARE(log, QStringList({ "refreshStarted", failed }));
    // A single request: a failed creation is reported and not tried again.
    QCOMPARE(server.requests().size(), 1);
}

void TestRefreshOrderRunner::successDeliversOrderThenPicture_data()
{
    QTest::addColumn<QString>("qrc");
    QTest::addColumn<QStringList>("expected");

    // The order is installed before its picture arrives, and qrcShown comes only after qrcReady.
    const QStringList withPicture { "refreshStarted", "installOrder 5120", "qrcReady", "qrcShown" };
    QTest::newRow("payment link") << QStringLiteral("https://qr.alipay.com/bax08431tjvgpmeyhjzb6011") << withPicture;
    QTest::newRow("106 bytes, the most that fits") << linkOfLength(106) << withPicture;
    // The order stays installed without a picture.
    QTest::newRow("107 bytes, too long") << linkOfLength(107) << QStringList { "refreshStarted", "installOrder 5120" };
}

void TestRefreshOrderRunner::successDeliversOrderThenPicture()
{
    QFETCH(QString, qrc);
    QFETCH(QStringList, expected);
    server.setJson(orderPath, orderJson(QStringLiteral("5120"), qrc));

    FakePage page(&log);
    startRun(&page, newSerial());
    finishRuns();

    QCOMPARE(log, expected);
    QCOMPARE(page.order.id, QStringLiteral("5120"));
    QCOMPARE(page.order.orderId, QStringLiteral("Q202605175120"));
    QCOMPARE(page.order.qrc, qrc);
    QCOMPARE(page.order.useCoupon, true);
    QCOMPARE(page.order.payModel, QStringLiteral("1"));
    QCOMPARE(page.order.versionItem.id, QStringLiteral("v2"));
    QCOMPARE(page.order.versionItem.price, QStringLiteral("99.00"));
    // Without a picture only the missing image is left to check; the pixel and decoding checks
    // below need one.
    if (!expected.contains("qrcReady")) {
        QVERIFY(page.image.isNull());
        return;
    }
    QCOMPARE(page.image.size(), QSize(360, 360));
    // The symbol's top left corner is dark in any QR code. White at 31 and black at 32 therefore
    // place it right after a border of 32 pixels. Size and border are the same for the short link
    // and the 106-byte one.
    QCOMPARE(page.image.pixelColor(31, 31), QColor(Qt::white));
    QCOMPARE(page.image.pixelColor(32, 32), QColor(Qt::black));
    QCOMPARE(zbarDecode(page.image), QList<QByteArray> { qrc.toUtf8() });
}

void TestRefreshOrderRunner::runOvertakenInFlightDeliversNothingMore()
{
    // The first run's answer comes last, after the run started next has delivered everything.
    ScriptedServer::Answer slowFirst;
    slowFirst.body = orderJson(QStringLiteral("5120"), QStringLiteral("https://qr.alipay.com/bax05120"));
    slowFirst.delayMs = 1500;
    server.setAnswer(orderPath, slowFirst);

    FakePage page(&log);
    const RefreshOrderRunner::Serial serial = newSerial();
    startRun(&page, serial);
    // The first request must have arrived before the answer is changed below, or the first run
    // could be given order 5121. The wait also lets posted deliveries through, as the next check
    // finds refreshStarted without finishRuns.
    QVERIFY(server.waitForRequests(1));
    QCOMPARE(log, QStringList { "refreshStarted" });

    server.setJson(orderPath, orderJson(QStringLiteral("5121"), QStringLiteral("https://qr.alipay.com/bax05121")));
    Choices wechat;
    wechat.payModel = QStringLiteral("2");
    startRun(&page, serial, wechat);
    finishRuns();

    // Both starts are logged because the first was delivered before the second run began.
    // finishRuns waits for the slow answer too, so the missing 5120 was dropped and is not merely
    // late.
    QCOMPARE(log, QStringList({ "refreshStarted", "refreshStarted", "installOrder 5121", "qrcReady", "qrcShown" }));
    QCOMPARE(page.order.id, QStringLiteral("5121"));
    QCOMPARE(zbarDecode(page.image), QList<QByteArray> { "https://qr.alipay.com/bax05121" });
    QCOMPARE(server.requests().size(), 2);
}

void TestRefreshOrderRunner::deliveriesQueuedBeforeANewerStartAreDropped()
{
    FakePage page(&log);
    const RefreshOrderRunner::Serial serial = newSerial();
    startRun(&page, serial);
    // The first run has posted everything, but the GUI thread is busy until the next run starts.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(15000));
    // The first run has finished with order 5120 and its deliveries are still queued. startRun
    // then raises the serial from 1 to 2, so they are out of date by the time finishRuns lets them
    // through.
    server.setJson(orderPath, orderJson(QStringLiteral("5121"), QStringLiteral("https://qr.alipay.com/bax05121")));
    startRun(&page, serial);
    finishRuns();

    // One refreshStarted, not two: even the first run's start is dropped. The serial therefore has
    // to be checked when a delivery is made on the GUI thread; a check on the worker before
    // posting would have passed.
    QCOMPARE(log, QStringList({ "refreshStarted", "installOrder 5121", "qrcReady", "qrcShown" }));
    QCOMPARE(zbarDecode(page.image), QList<QByteArray> { "https://qr.alipay.com/bax05121" });
}

void TestRefreshOrderRunner::destroyedPageGetsNothing_data()
{
    QTest::addColumn<bool>("afterTheRequest");

    QTest::newRow("destroyed as the run starts") << false;
    QTest::newRow("destroyed while the request runs") << true;
}

void TestRefreshOrderRunner::destroyedPageGetsNothing()
{
    QFETCH(bool, afterTheRequest);
    ScriptedServer::Answer slow;
    slow.body = orderJson(QStringLiteral("5120"), QStringLiteral("https://qr.alipay.com/bax05120"));
    // The delay leaves time to delete the page between the arrival of the request and its answer.
    slow.delayMs = 300;
    server.setAnswer(orderPath, slow);

    // On the heap so that it can be deleted while the run is still going.
    auto *page = new FakePage(&log);
    // The serial outlives the page, as the page's own storage does.
    const RefreshOrderRunner::Serial serial = newSerial();
    startRun(page, serial);
    if (afterTheRequest)
        QVERIFY(server.waitForRequests(1));
    // With no wait before this, the GUI thread has handled no events since the start, so not even
    // refreshStarted can have arrived and the log stays empty. After the wait it holds that one
    // entry and must gain no more.
    delete page;
    finishRuns();

    QCOMPARE(log, afterTheRequest ? QStringList { "refreshStarted" } : QStringList());
}

void TestRefreshOrderRunner::queryCarriesTheChoices_data()
{
    QTest::addColumn<bool>("useCoupon");
    QTest::addColumn<bool>("useCoupon2");
    QTest::addColumn<QString>("payModel");
    QTest::addColumn<QString>("expected");

    // Phone and version differ from the defaults in Choices, so a value that did not come from the
    // run's own arguments would show.
    const QString start = QStringLiteral("/public/order.json?phone=13912345678&versionId=v7");
    QTest::newRow("no coupon, Alipay on payModel 0")
        << false << false << "0" << start + "&useCoupon=false&useCoupon2=false&payModel=0";
    QTest::newRow("first coupon, code 1")
        << true << false << "1" << start + "&useCoupon=true&useCoupon2=false&payModel=1";
    QTest::newRow("second coupon, code 2")
        << false << true << "2" << start + "&useCoupon=false&useCoupon2=true&payModel=2";
    QTest::newRow("both coupons") << true << true << "1" << start + "&useCoupon=true&useCoupon2=true&payModel=1";
}

void TestRefreshOrderRunner::queryCarriesTheChoices()
{
    QFETCH(bool, useCoupon);
    QFETCH(bool, useCoupon2);
    QFETCH(QString, payModel);
    QFETCH(QString, expected);
    Choices choices;
    choices.phone = QStringLiteral("13912345678");
    choices.versionId = QStringLiteral("v7");
    choices.useCoupon = useCoupon;
    choices.useCoupon2 = useCoupon2;
    choices.payModel = payModel;

    FakePage page(&log);
    startRun(&page, newSerial(), choices);
    finishRuns();

    // Compared as one string, so the order of the parameters and the spelling of true and false
    // count as well.
    QCOMPARE(server.requests(), QStringList { expected });
    QCOMPARE(log.last(), QStringLiteral("qrcShown"));
}

// The pages take images and the deliveries need a GUI thread, so this uses the full main and not
// the guiless one.
QTEST_MAIN(TestRefreshOrderRunner)
#include "tst_refreshorderrunner.moc"
