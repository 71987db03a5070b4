#include "coupondialog.h"
#include "mainwindow.h"
#include "paypage.h"
#include "productinfo.h"
#include "scriptedserver.h"
#include "settingsstore.h"
#include "toastfinder.h"
#include "trianglebutton.h"
#include "versionfixture.h"
#include "versionitem.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const char orderPath[] = "/public/order.json";
const char askOrderPath[] = "/public/askOrder.json";
const char pending[] = R"({"effective":true,"status":0})";
const char paid[] = R"({"effective":true,"status":1,"cardamom":"KEY-123","cardamomId":"1","tel":"13900001111"})";

// What the watched loop returns when nothing ended it.
const int noExit = 77;
// Well past the half second a quit waits, so a quit that should not happen shows.
const int exitWatchMs = 1500;
// Longer than the 3 s between status queries: a watch that kept running would ask meanwhile.
const int longerThanAPoll = 3500;

VersionItem proVersion()
{
    return versionItem(QStringLiteral("v7"), QStringLiteral("Pro"), QStringLiteral("88.00"), QStringLiteral("66.00"),
                       QStringLiteral("44.00"));
}

std::string orderJson(const QString &id)
{
    const QJsonObject order { { "id", id }, { "orderId", "Q-" + id }, { "qrc", "https://qr.example.com/pay/" + id },
        { "payStatus", 0 } };
    return QJsonDocument(order).toJson(QJsonDocument::Compact).toStdString();
}

QStringList requestsTo(const ScriptedServer &server, const char *path)
{
    QStringList found;
    for (const QString &target : server.requests()) {
        if (target.startsWith(QLatin1String(path) + QLatin1Char('?')))
            found << target;
    }
    return found;
}

QString lastAskedId(const ScriptedServer &server)
{
    const QStringList asks = requestsTo(server, askOrderPath);
    return asks.isEmpty() ? QString() : QUrlQuery(QUrl(asks.last()).query()).queryItemValue(QStringLiteral("id"));
}

// The three lines of an offer as the customer reads them: headline, offer line, question.
QStringList couponOffer(const char *line)
{
    return { "恭喜您获得", QString::fromUtf8(line), "是否使用优惠券继续购买?" };
}
QStringList lastOffer(const char *line) { return { "最后福利!", QString::fromUtf8(line), "请问客官需要吗？" }; }

// QCoreApplication::exit leaves this thread's quit flag set, and every event loop started later
// (a dialog's, a signal spy's) would return at once. QThread::exec on a thread already told to exit
// clears the flag and returns without running a loop. Only call it while no loop runs.
void clearQuitFlag()
{
    struct ThreadExec : QThread
    {
        static int run(QThread *thread) { return (thread->*(&ThreadExec::exec))(); }
    };
    QThread::currentThread()->exit(0);
    ThreadExec::run(QThread::currentThread());
}

// Runs an event loop until the application is told to exit or exitWatchMs pass: the exit code
// given to QCoreApplication::exit, or noExit. elapsedMs says when the loop ended.
int watchForExit(qint64 *elapsedMs = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(exitWatchMs, &loop, [&loop] { loop.exit(noExit); });
    const int code = loop.exec();
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    if (code != noExit)
        clearQuitFlag();
    return code;
}

struct SeenOffer
{
    QStringList lines; // headline, offer line, question
    QString title;
    QSize size;
    int asksAtOpen = -1;
    int asksAtAnswer = -1;
};

// Answers the coupon dialogs as a customer would: each offer in turn gets the next answer
// ("accept", "refuse", or "leave" to let it stand), holdMs after it showed. A dialog left
// standing is refused after a long while, so that a failing case cannot hang the run.
class OfferAnswerer : public QObject
{
public:
    OfferAnswerer(
        const ScriptedServer &server, const QStringList &answers, int holdMs, std::function<void(int)> opened = nullptr)
        : server(server)
        , answers(answers)
        , holdMs(holdMs)
        , opened(std::move(opened))
    {
        connect(&ticker, &QTimer::timeout, this, &OfferAnswerer::look);
        ticker.start(10);
    }

    QList<SeenOffer> seen;

    QList<QStringList> lines() const
    {
        QList<QStringList> all;
        for (const SeenOffer &offer : seen)
            all << offer.lines;
        return all;
    }

private:
    int asks() const { return requestsTo(server, askOrderPath).size(); }

    void look()
    {
        auto *dialog = qobject_cast<CouponDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog == current || !dialog->isVisible())
            return;
        current = dialog;
        const int index = seen.size();
        SeenOffer offer;
        offer.lines = QStringList { dialog->headline(), dialog->priceText(), dialog->question() };
        const auto *title = dialog->findChild<QLabel *>(QStringLiteral("couponDialogTitleLabel"));
        offer.title = title ? title->text() : QString();
        offer.size = dialog->size();
        offer.asksAtOpen = asks();
        seen << offer;
        if (opened)
            opened(index);

        const QString answer = index < answers.size() ? answers.at(index) : QStringLiteral("leave");
        const QPointer<CouponDialog> shown(dialog);
        auto give = [this, shown, index](const QString &answer) {
            if (!shown)
                return;
            seen[index].asksAtAnswer = asks();
            const char *button
                = answer == QLatin1String("accept") ? "couponDialogOkButton" : "couponDialogCancelButton";
            shown->findChild<QPushButton *>(QLatin1String(button))->click();
        };
        if (answer == QLatin1String("leave"))
            QTimer::singleShot(20000, dialog, [give] { give(QStringLiteral("refuse")); });
        else
            QTimer::singleShot(holdMs, dialog, [give, answer] { give(answer); });
    }

    const ScriptedServer &server;
    const QStringList answers;
    const int holdMs;
    const std::function<void(int)> opened;
    QTimer ticker;
    QPointer<CouponDialog> current;
};

enum class Ending {
    Stays, // the close is ignored
    Closes, // the window closes, the program is not told to exit
    Quits // the window closes and the program exits with code 0 half a second later
};

// One close of the main window and what it must bring.
struct CloseStep
{
    QStringList answers;
    QList<QStringList> offers; // the lines of each offer shown, in turn
    Ending ending;
    QString orderQuery; // the refresh the close starts, from "useCoupon="; empty for none
    QString priceFirst; // shown once the close and its refresh are over
};

} // namespace

Q_DECLARE_METATYPE(CloseStep)

// The leave-retention flow, driven through the real main window: closing it on the pay page makes
// the coupon offers, the customer's answers decide between staying at a lower price and leaving.
class TestRetention : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void closeSequences_data();
    void closeSequences();
    void noStatusQueryWhileAnOfferShows_data();
    void noStatusQueryWhileAnOfferShows();
    void paidWhileAnOfferShows_data();
    void paidWhileAnOfferShows();
    void quitWhileAStatusQueryHangs();

private:
    void openPayPage(int coupon1, int coupon2);
    int asks() const { return requestsTo(server, askOrderPath).size(); }
    // Waits until the watch has just asked, so that the next query is a full interval away.
    void waitForAFreshQuery();

    ScriptedServer server;
    SettingsStore settings;
    ProductInfo product;
    std::unique_ptr<MainWindow> window;
    PayPage *payPage = nullptr;
    QLabel *priceFirst = nullptr;
};

void TestRetention::initTestCase()
{
    qRegisterMetaType<Order>("Order");
    qRegisterMetaType<AskOrder>("AskOrder");
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    server.setJson("/public/version_list.json", R"([{"id":"v7","name":"Pro","price":"88.00"}])");
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13912345678"));
    // The window's close must not end the test program; the flow's own quit is watched instead.
    qApp->setQuitOnLastWindowClosed(false);
}

void TestRetention::init()
{
    settings.remove(SettingsStore::orderIdKey(QStringLiteral("449")));
    server.setJson(orderPath, orderJson(QStringLiteral("O1")));
    server.setJson(askOrderPath, pending);
    server.clearRequests();
    product = ProductInfo();
    product.id = QStringLiteral("449");
    product.name = QStringLiteral("羽笔工具箱");
    product.payModel = QStringLiteral("1");
}

void TestRetention::cleanup()
{
    window.reset();
    // A refresh job still pausing belongs to the finished case; let it end before the next one.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    QCoreApplication::sendPostedEvents();
    dismissToasts();
    clearQuitFlag();
}

void TestRetention::openPayPage(int coupon1, int coupon2)
{
    product.coupon1 = coupon1;
    product.coupon2 = coupon2;
    window = std::make_unique<MainWindow>(&product);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The Activation page loads its versions once shown; let it finish before it is replaced.
    auto *versions = window->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
    QVERIFY(versions);
    QTRY_COMPARE_WITH_TIMEOUT(versions->count(), 1, 5000);

    window->routePayPage(proVersion());
    payPage = window->findChild<PayPage *>();
    QVERIFY(payPage);
    priceFirst = payPage->findChild<QLabel *>(QStringLiteral("priceFirst"));
    QVERIFY(priceFirst);
    QTRY_COMPARE_WITH_TIMEOUT(payPage->getCurrentOrder().id, QStringLiteral("O1"), 8000);
    QCOMPARE(priceFirst->text(), QStringLiteral("￥88.00元/永久激活"));
}

void TestRetention::waitForAFreshQuery()
{
    const int before = asks();
    QTRY_VERIFY_WITH_TIMEOUT(asks() > before, 8000);
}

void TestRetention::closeSequences_data()
{
    QTest::addColumn<int>("coupon1");
    QTest::addColumn<int>("coupon2");
    QTest::addColumn<QList<CloseStep>>("closes");

    const QString full = QStringLiteral("￥88.00元/永久激活");
    const QString coupon = QStringLiteral("￥66.00元/永久激活");
    const QString last = QStringLiteral("￥44.00元/永久激活");
    const QString withCoupon = QStringLiteral("useCoupon=true&useCoupon2=false");
    const QString withLast = QStringLiteral("useCoupon=false&useCoupon2=true");
    const QString withBoth = QStringLiteral("useCoupon=true&useCoupon2=true");
    const QList<QStringList> noOffer;
    const QList<QStringList> offer12 { couponOffer("【12元优惠券】") };
    const QList<QStringList> offer12Then9 { couponOffer("【12元优惠券】"), lastOffer("9元直接拿下!") };
    const QList<QStringList> offer0Then9 { couponOffer("【0元优惠券】"), lastOffer("9元直接拿下!") };
    const QList<QStringList> offer9 { lastOffer("9元直接拿下!") };

    QTest::newRow("0/0: no offer, quits") << 0 << 0 << QList<CloseStep> { { {}, noOffer, Ending::Quits, {}, full } };
    QTest::newRow("a/0: coupon accepted stays; the next close just closes")
        << 12 << 0
        << QList<CloseStep> { { { "accept" }, offer12, Ending::Stays, withCoupon, coupon },
               { {}, noOffer, Ending::Closes, {}, coupon } };
    QTest::newRow("a/0: coupon refused, the plain close")
        << 12 << 0 << QList<CloseStep> { { { "refuse" }, offer12, Ending::Closes, {}, full } };
    QTest::newRow("a/b: coupon accepted; next close offers the last price; both taken, the window just closes")
        << 12 << 9
        << QList<CloseStep> { { { "accept" }, offer12, Ending::Stays, withCoupon, coupon },
               { { "accept" }, offer9, Ending::Stays, withBoth, last }, { {}, noOffer, Ending::Closes, {}, last } };
    QTest::newRow("a/b: coupon accepted, then the last price refused quits")
        << 12 << 9
        << QList<CloseStep> { { { "accept" }, offer12, Ending::Stays, withCoupon, coupon },
               { { "refuse" }, offer9, Ending::Quits, {}, coupon } };
    QTest::newRow("a/b: coupon refused, last price accepted; the next close quits at once")
        << 12 << 9
        << QList<CloseStep> { { { "refuse", "accept" }, offer12Then9, Ending::Stays, withLast, last },
               { {}, noOffer, Ending::Quits, {}, last } };
    QTest::newRow("a/b: both refused, quits")
        << 12 << 9 << QList<CloseStep> { { { "refuse", "refuse" }, offer12Then9, Ending::Quits, {}, full } };
    QTest::newRow("0/b: a 0 yuan coupon accepted stays")
        << 0 << 9
        << QList<CloseStep> { { { "accept" }, { couponOffer("【0元优惠券】") }, Ending::Stays, withCoupon, coupon } };
    QTest::newRow("0/b: coupon refused, last price accepted")
        << 0 << 9 << QList<CloseStep> { { { "refuse", "accept" }, offer0Then9, Ending::Stays, withLast, last } };
    QTest::newRow("0/b: both refused, quits")
        << 0 << 9 << QList<CloseStep> { { { "refuse", "refuse" }, offer0Then9, Ending::Quits, {}, full } };
}

void TestRetention::closeSequences()
{
    QFETCH(int, coupon1);
    QFETCH(int, coupon2);
    QFETCH(QList<CloseStep>, closes);

    openPayPage(coupon1, coupon2);
    for (int i = 0; i < closes.size(); ++i) {
        const CloseStep &step = closes.at(i);
        const QString which = QStringLiteral("close %1").arg(i + 1);
        const int ordersBefore = requestsTo(server, orderPath).size();

        bool closed = false;
        qint64 endedAfterMs = 0;
        int exitCode = noExit;
        {
            OfferAnswerer answerer(server, step.answers, 100);
            closed = window->close();
            exitCode = watchForExit(&endedAfterMs);
            QCOMPARE(answerer.lines(), step.offers);
            for (const SeenOffer &offer : answerer.seen) {
                QCOMPARE(offer.title, QStringLiteral("羽笔工具箱"));
                QCOMPARE(offer.size, QSize(400, 270));
            }
        }

        QVERIFY2(closed == (step.ending != Ending::Stays), qPrintable(which));
        QVERIFY2(window->isVisible() == (step.ending == Ending::Stays), qPrintable(which));
        if (step.ending == Ending::Quits) {
            QVERIFY2(exitCode == 0, qPrintable(which + QStringLiteral(": exit code %1").arg(exitCode)));
            // Through the half-second timer, not at once.
            QVERIFY2(endedAfterMs >= 400, qPrintable(which + QStringLiteral(": after %1 ms").arg(endedAfterMs)));
        } else {
            QVERIFY2(exitCode == noExit, qPrintable(which + QStringLiteral(": told to exit")));
        }

        if (step.orderQuery.isEmpty()) {
            QVERIFY2(requestsTo(server, orderPath).size() == ordersBefore, qPrintable(which + ": a new order"));
        } else {
            const QStringList expected { QStringLiteral("/public/order.json?phone=13912345678&versionId=v7&")
                + step.orderQuery + QStringLiteral("&payModel=1") };
            QTRY_COMPARE_WITH_TIMEOUT(requestsTo(server, orderPath).mid(ordersBefore), expected, 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(priceFirst->text(), step.priceFirst, 5000);
    }
}

void TestRetention::noStatusQueryWhileAnOfferShows_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("refreshFails");
    QTest::newRow("coupon accepted") << QStringList { "accept" } << false;
    QTest::newRow("coupon refused, last price accepted") << QStringList { "refuse", "accept" } << false;
    QTest::newRow("coupon accepted, its order fails: the watch goes on with the order shown")
        << QStringList { "accept" } << true;
}

void TestRetention::noStatusQueryWhileAnOfferShows()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, refreshFails);

    openPayPage(12, 9);
    if (refreshFails)
        server.setJson(orderPath, R"({"message":"busy"})", 500);
    waitForAFreshQuery();
    OfferAnswerer answerer(server, answers, longerThanAPoll);
    QVERIFY(!window->close());

    QCOMPARE(answerer.seen.size(), answers.size());
    for (const SeenOffer &offer : answerer.seen) {
        QVERIFY2(offer.asksAtAnswer == offer.asksAtOpen,
            qPrintable(QStringLiteral("%1 status queries while \"%2\" showed")
                           .arg(offer.asksAtAnswer - offer.asksAtOpen)
                           .arg(offer.lines.value(0))));
    }
    // After the accepted offer the watch asks again.
    const int asksAtAnswer = answerer.seen.last().asksAtAnswer;
    QTRY_VERIFY_WITH_TIMEOUT(asks() > asksAtAnswer, 5000);
    if (refreshFails) {
        QTRY_COMPARE_WITH_TIMEOUT(toastTexts(), QStringList { "创建订单失败!" }, 5000);
        QCOMPARE(lastAskedId(server), QStringLiteral("O1"));
        QCOMPARE(payPage->getCurrentOrder().id, QStringLiteral("O1"));
        QVERIFY(window->isVisible());
    }
}

void TestRetention::paidWhileAnOfferShows_data()
{
    QTest::addColumn<bool>("couponTakenBefore"); // a first close accepted the coupon
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QList<QStringList>>("offers");
    QTest::addColumn<QString>("paidOrderId");
    QTest::newRow("during the coupon offer")
        << false << QStringList { "leave" } << QList<QStringList> { couponOffer("【12元优惠券】") } << "Q-O2";
    QTest::newRow("during the last price, after the coupon was refused")
        << false << QStringList { "refuse", "leave" }
        << QList<QStringList> { couponOffer("【12元优惠券】"), lastOffer("9元直接拿下!") } << "Q-O2";
    QTest::newRow("during the last price, on the close after the coupon was accepted")
        << true << QStringList { "leave" } << QList<QStringList> { lastOffer("9元直接拿下!") } << "Q-O3";
}

void TestRetention::paidWhileAnOfferShows()
{
    QFETCH(bool, couponTakenBefore);
    QFETCH(QStringList, answers);
    QFETCH(QList<QStringList>, offers);
    QFETCH(QString, paidOrderId);

    openPayPage(12, 9);
    if (couponTakenBefore) {
        server.setJson(orderPath, orderJson(QStringLiteral("O2")));
        OfferAnswerer answerer(server, { "accept" }, 100);
        QVERIFY(!window->close());
        QTRY_COMPARE_WITH_TIMEOUT(payPage->getCurrentOrder().id, QStringLiteral("O2"), 8000);
    }

    // The watch is paused while an offer shows; an order installed meanwhile sets it going again.
    // So the close comes right after a switch of the payment method, whose order arrives while
    // the offer is on screen, and is found paid.
    waitForAFreshQuery();
    server.setJson(orderPath, orderJson(couponTakenBefore ? QStringLiteral("O3") : QStringLiteral("O2")));
    auto *wechat = payPage->findChild<TriangleButton *>(QStringLiteral("wechatButton"));
    QVERIFY(wechat);
    QTest::mouseClick(wechat, Qt::LeftButton);
    const QPointer<PayPage> page(payPage);
    {
        OfferAnswerer answerer(server, answers, 100, [this](int) { server.setJson(askOrderPath, paid); });
        QVERIFY(!window->close());
        QCOMPARE(answerer.lines(), offers);
    }
    QVERIFY(window->isVisible());
    QCOMPARE(watchForExit(), noExit);

    QTRY_VERIFY_WITH_TIMEOUT(!page, 5000);
    auto *orderPage = window->findChild<QFrame *>(QStringLiteral("OrderPage"));
    QVERIFY(orderPage);
    auto *cardKey = orderPage->findChild<QLabel *>(QStringLiteral("orderProductNameLabel_3"));
    QVERIFY(cardKey);
    QCOMPARE(cardKey->text(), QStringLiteral("KEY-123"));
    QCOMPARE(settings.value(SettingsStore::orderIdKey(QStringLiteral("449"))), paidOrderId);

    // On the order page a close is no longer held.
    OfferAnswerer answerer(server, {}, 100);
    QVERIFY(window->close());
    QCOMPARE(answerer.seen.size(), 0);
}

void TestRetention::quitWhileAStatusQueryHangs()
{
    ScriptedServer::Answer silent;
    silent.hang = true;
    server.setAnswer(askOrderPath, silent);
    openPayPage(12, 9);
    QTRY_COMPARE_WITH_TIMEOUT(asks(), 1, 5000);

    {
        OfferAnswerer answerer(server, { "refuse", "refuse" }, 100);
        QVERIFY(window->close());
        QCOMPARE(answerer.seen.size(), 2);
    }
    QCOMPARE(watchForExit(), 0);

    QElapsedTimer clock;
    clock.start();
    window.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(clock.elapsed())));
}

QTEST_MAIN(TestRetention)
#include "tst_retention.moc"
