/*
 * Drives a payment page against a scripted shop and checks which orders it asks for, what it shows
 * and which order it hands over once one is paid. A case prepares the shop's answers, opens the
 * page through openPage, clicks, then compares the widgets, the emitted signals and the requests
 * the shop recorded. Server, settings and remote texts are set up once and shared by the whole
 * run, while answers, request log and product are reset before every data row. Background jobs run
 * on the global thread pool, so cleanup has to release held answers, destroy the page and drain
 * the pool, in that order, before the next row starts.
 */
#include "buttonbox.h"
#include "coupondialog.h"
#include "imageshow.h"
#include "paypage.h"
#include "productinfo.h"
#include "qrtestsupport.h"
#include "remoteconfig.h"
#include "scriptedserver.h"
#include "settingsstore.h"
#include "shopclient.h"
#include "toastfinder.h"
#include "trianglebutton.h"
#include "versionfixture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

const char orderPath[] = "/public/order.json";
const char askOrderPath[] = "/public/askOrder.json";
const char phone[] = "13912345678";
// Effective but unpaid, so the page goes on waiting. The answers that complete an order have
// status 1.
const char pending[] = R"({"effective":true,"status":0})";

// The prices are, in order, the full one, the one with the first coupon and the one with both;
// couponPrices expects them as 49, 39 and 29.
VersionItem basicVersion()
{
    return versionItem(QStringLiteral("v1"), QStringLiteral("Basic"), QStringLiteral("49.00"), QStringLiteral("39.00"),
                       QStringLiteral("29.00"));
}

VersionItem proVersion()
{
    return versionItem(QStringLiteral("v2"), QStringLiteral("Pro"), QStringLiteral("99.00"), QStringLiteral("89.00"),
                       QStringLiteral("79.00"));
}

// The link is built from the order id, so a decoded picture tells which order it belongs to.
QString qrcOf(const QString &id) { return QStringLiteral("https://qr.example.com/pay/") + id; }

// An order as the shop creates it. Its tel differs from the phone used in requests and in paid
// answers, so a test can tell which source a handed-over order took its number from. The version
// is v1 Basic whatever version the page was opened with.
std::string orderJson(const QString &id, const QString &qrc, const QString &payModel = QStringLiteral("1"))
{
    QJsonObject version { { "id", "v1" }, { "name", "Basic" }, { "url", "http://dl.example.com/basic" },
        { "price", "49.00" }, { "prePrice", "39.00" } };
    QJsonObject order { { "id", id }, { "orderId", "Q2026" + id }, { "aliOrderId", "ali-" + id }, { "payStatus", 0 },
        { "qrc", qrc }, { "useCoupon", true }, { "versionItem", version }, { "payModel", payModel },
        { "tel", "13800000000" } };
    return QJsonDocument(order).toJson(QJsonDocument::Compact).toStdString();
}

ScriptedServer::Answer json(const std::string &body, int delayMs = 0)
{
    ScriptedServer::Answer answer;
    answer.body = body;
    answer.delayMs = delayMs;
    return answer;
}

// The target is a path with its query and no host, which QUrl reads as a relative address. For
// "/public/order.json?phone=1&payModel=2" the key payModel gives "2"; a key that is absent gives
// an empty string.
QString queryValue(const QString &target, const QString &key)
{
    return QUrlQuery(QUrl(target).query()).queryItemValue(key);
}

// Requests of one path, in arrival order.
QStringList requestsTo(const ScriptedServer &server, const QString &path)
{
    QStringList found;
    for (const QString &target : server.requests()) {
        // The question mark closes the path, so a longer path that merely starts the same is not
        // counted.
        if (target.startsWith(path + QLatin1Char('?')))
            found << target;
    }
    return found;
}

// Repeated questions about one order give repeated ids. Comparing with a list of one id therefore
// also proves that the page has asked only once so far.
QStringList askedIds(const ScriptedServer &server)
{
    QStringList ids;
    for (const QString &target : requestsTo(server, QString::fromLatin1(askOrderPath)))
        ids << queryValue(target, QStringLiteral("id"));
    return ids;
}

// Accepts the next coupon offer once it is on screen and counts it; gives up after five seconds.
void acceptNextOffer(int *accepted)
{
    // The caller checks the count as soon as windowClose returns, so the offer has to be accepted
    // from inside that call. That is why this timer is started beforehand. The counter is written
    // through the pointer and must stay alive as long as the poll runs.
    auto *poll = new QTimer;
    // The lambda is not mutable, so its captured copies are const; the count sits behind a pointer
    // to be changeable.
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, accepted] {
        auto *offer = qobject_cast<CouponDialog *>(QApplication::activeModalWidget());
        if (offer) {
            ++*accepted;
            offer->accept();
        }
        // A poll serves one offer at most: it stops on the tick that accepts. Without an offer,
        // 500 ticks of 10 ms pass and the next one gives up. The timer is deleted later because
        // this code runs inside its own signal.
        if (offer || ++*tries > 500) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

} // namespace

// One scripted shop for the whole run: its address is discovered once per process.
class TestPayPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init before and cleanup after every data row, not just once per test function,
    // so rows cannot lean on each other's state.
    void init();
    void cleanup();

    void paymentButtons_data();
    void paymentButtons();
    void payModelCodes_data();
    void payModelCodes();
    void priceTexts_data();
    void priceTexts();
    void couponPrices();
    void paidOrderIsHandedOver_data();
    void paidOrderIsHandedOver();
    void backStopsPolling();
    void answerForAReplacedOrder_data();
    void answerForAReplacedOrder();
    void latePaidAnswerHandsOverTheAskedOrder_data();
    void latePaidAnswerHandsOverTheAskedOrder();
    void rapidSwitchesEndOnTheLastChoice();
    void destroyingWhileAQueryHangsReturnsAtOnce();

private:
    void openPage(const QString &payModel, const VersionItem &version = basicVersion());
    // The text of the QR code on screen, empty when none is shown.
    QString shownQrc() const;
    // Answers askOrder for firstId only once the test releases it; every other id is pending.
    void holdAnswerFor(const QString &firstId, const std::string &body);

    ScriptedServer server;
    SettingsStore settings;
    // The page is built with a pointer to this member. It is declared before the page, so it is
    // destroyed after it.
    ProductInfo product;
    std::unique_ptr<PayPage> page;
    // This pointer and the widget pointers below belong to the current page. They are filled by
    // openPage and dangle once the page is reset or replaced.
    TriangleButton *alipayButton = nullptr;
    TriangleButton *wechatButton = nullptr;
    QLabel *tagLabel = nullptr;
    QLabel *priceFirst = nullptr;
    QLabel *priceLast = nullptr;
    ImageShow *imageShow = nullptr;
    QWidget *loading = nullptr;
    // Gate for the answer held back by holdAnswerFor; each release lets one waiting answer
    // through.
    std::shared_ptr<QSemaphore> heldAnswer;
    // The pool's size before any case changed it, put back by cleanup.
    int poolThreads = 0;
};

void TestPayPage::initTestCase()
{
    poolThreads = QThreadPool::globalInstance()->maxThreadCount();
    // The meta-object system has to know these types before a signal carrying them can be queued
    // from a worker thread or recorded by a QSignalSpy.
    qRegisterMetaType<Order>("Order");
    qRegisterMetaType<AskOrder>("AskOrder");
    // The host has to be in the environment and the discovery answer in place before createUrl is
    // called below.
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    // Discovery here, on the GUI thread, as start-up does before any worker runs.
    QCOMPARE(createUrl(QString()), server.baseUrl());
    // This number comes back as the phone parameter of every order request, which payModelCodes
    // and couponPrices compare in full.
    settings.setValue(SettingsStore::phoneKey, QString::fromLatin1(phone));
    remoteConfig.text1 = { QStringLiteral("正在等待支付"), 10, 20, 30 };
    remoteConfig.text2 = { QStringLiteral("支付后自动跳转"), 40, 50, 60 };
    // The three numbers are red, green and blue; priceTexts checks them on the label. The $price$
    // mark is filled in with the version's full price.
    remoteConfig.text3 = { QStringLiteral("(原价$price$元)"), 200, 30, 40 };
}

void TestPayPage::init()
{
    // The defaults: every order made is A100 and stays unpaid. Cases that need a sequence of
    // orders or a delayed answer install their own handlers after this.
    server.setAnswer(orderPath, json(orderJson(QStringLiteral("A100"), qrcOf(QStringLiteral("A100")))));
    server.setJson(askOrderPath, pending);
    server.clearRequests();
    // A whole new product also drops the pay model and coupons that an earlier case set.
    product = ProductInfo();
    product.id = QStringLiteral("449");
    product.serviceContent = QStringLiteral("一年内免费更新");
    product.installContent = QStringLiteral("下载后双击安装");
    // A new gate for each row, because cleanup leaves up to 100 spare permits on the old one and
    // these would let a held answer through at once.
    heldAnswer = std::make_shared<QSemaphore>();
}

void TestPayPage::cleanup()
{
    // Comes first, since a held answer otherwise waits up to 20 seconds, which is all the time the
    // pool is given below. A hundred permits are far more than the answers a case holds back.
    heldAnswer->release(100);
    page.reset();
    // A refresh job still sleeping belongs to the finished case; let it end before the next one.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    QThreadPool::globalInstance()->setMaxThreadCount(poolThreads);
    // Delivers what the finished jobs have posted, so that none of it turns up during the next
    // row.
    QCoreApplication::sendPostedEvents();
    dismissToasts();
}

// Opens a page and waits until it is on screen. The pay model is written to the shared product
// before the page is constructed. When a page is already open, the new one is built first and the
// old one is deleted after it.
void TestPayPage::openPage(const QString &payModel, const VersionItem &version)
{
    product.payModel = payModel;
    page.reset(new PayPage(version, &product));
    auto *box = page->findChild<ButtonBox *>(QStringLiteral("qrcButtonFrame"));
    QVERIFY(box);
    alipayButton = box->getAlipayButton();
    wechatButton = box->getWechatButton();
    tagLabel = page->findChild<QLabel *>(QStringLiteral("alipayTagLabel"));
    priceFirst = page->findChild<QLabel *>(QStringLiteral("priceFirst"));
    priceLast = page->findChild<QLabel *>(QStringLiteral("priceLast"));
    imageShow = page->findChild<ImageShow *>(QStringLiteral("imageShow"));
    loading = page->findChild<QWidget *>(QStringLiteral("loading"));
    QVERIFY(alipayButton && wechatButton && tagLabel && priceFirst && priceLast && imageShow && loading);
    page->show();
    // A widget counts as visible only when its window is shown too, so the isVisible checks in the
    // cases depend on this.
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
}

// Decodes the pixels of the label rather than asking the page for its state, so it proves what a
// customer could scan. An unreadable picture, or one with several codes, also gives an empty
// string, so callers can simply poll until the expected link appears.
QString TestPayPage::shownQrc() const
{
    if (!imageShow->isVisible())
        return QString();
    auto *picture = imageShow->findChild<QLabel *>();
    const QPixmap pixmap = picture ? picture->pixmap(Qt::ReturnByValue) : QPixmap();
    if (pixmap.isNull())
        return QString();
    const QList<QByteArray> codes = zbarDecode(pixmap.toImage());
    return codes.size() == 1 ? QString::fromUtf8(codes.first()) : QString();
}

void TestPayPage::holdAnswerFor(const QString &firstId, const std::string &body)
{
    // The handler keeps its own share of this row's gate, so it still waits on the right one after
    // init has replaced the member.
    const std::shared_ptr<QSemaphore> gate = heldAnswer;
    const std::string held = firstId.toStdString();
    server.setHandler(askOrderPath, [gate, held, body](const std::string &target) {
        // This is a substring match: holding A1 would also hold A10 or A100. The ids used beside
        // A1, from B2 to J10, do not contain it.
        if (target.find("id=" + held) == std::string::npos)
            return json(pending);
        // Each held question takes one permit, so a single release answers a single question.
        // After 20 seconds the answer goes out even without a permit.
        gate->tryAcquire(1, 20000);
        return json(body);
    });
}

// The tag keeps its Alipay text even in the rows where neither button is offered or selected.
void TestPayPage::paymentButtons_data()
{
    QTest::addColumn<QString>("payModel");
    QTest::addColumn<bool>("alipayShown");
    QTest::addColumn<bool>("wechatShown");
    QTest::addColumn<bool>("wechatEnabled");
    QTest::addColumn<bool>("alipaySelected");
    QTest::addColumn<bool>("wechatSelected");
    QTest::addColumn<QString>("tag");
    QTest::newRow("0: Alipay only") << "0" << true << false << false << true << false << "支付宝";
    QTest::newRow("1: both, Alipay first") << "1" << true << true << true << true << false << "支付宝";
    QTest::newRow("2: Alipay only") << "2" << true << false << false << true << false << "支付宝";
    QTest::newRow("3: WeChat only") << "3" << false << true << true << false << true << "微信";
    QTest::newRow("4: none") << "4" << false << false << false << false << false << "支付宝";
    QTest::newRow("empty: none") << "" << false << false << false << false << false << "支付宝";
}

void TestPayPage::paymentButtons()
{
    QFETCH(QString, payModel);
    QFETCH(bool, alipayShown);
    QFETCH(bool, wechatShown);
    QFETCH(bool, wechatEnabled);
    QFETCH(bool, alipaySelected);
    QFETCH(bool, wechatSelected);
    QFETCH(QString, tag);

    openPage(payModel);

    QCOMPARE(alipayButton->isVisible(), alipayShown);
    QCOMPARE(wechatButton->isVisible(), wechatShown);
    // Has no column of its own because it holds in every row, also where the Alipay button is
    // hidden.
    QVERIFY(alipayButton->isEnabled());
    QCOMPARE(wechatButton->isEnabled(), wechatEnabled);
    QCOMPARE(alipayButton->isSelected(), alipaySelected);
    QCOMPARE(wechatButton->isSelected(), wechatSelected);
    QCOMPARE(tagLabel->text(), tag);
}

// The product's pay model and the code sent with an order are different numbers. Model 0 sends 0,
// model 2 sends 1 and model 3 sends 2, while model 1 sends 1 for Alipay or 2 for WeChat, depending
// on the button chosen.
void TestPayPage::payModelCodes_data()
{
    QTest::addColumn<QString>("payModel");
    QTest::addColumn<QStringList>("clicks"); // "alipay", "wechat" or "tag", after the first order
    QTest::addColumn<QStringList>("codes"); // sent as &payModel=, the first order's included
    QTest::newRow("0: Alipay, again") << "0" << QStringList { "alipay" } << QStringList { "0", "0" };
    QTest::newRow("1: WeChat then Alipay")
        << "1" << QStringList { "wechat", "alipay" } << QStringList { "1", "2", "1" };
    // Clicking the method already chosen, or the tag, makes a new order with the same code, hence
    // 2 three times.
    QTest::newRow("1: the chosen button and the tag again")
        << "1" << QStringList { "wechat", "wechat", "tag" } << QStringList { "1", "2", "2", "2" };
    QTest::newRow("2: Alipay") << "2" << QStringList() << QStringList { "1" };
    QTest::newRow("3: WeChat, again") << "3" << QStringList { "wechat" } << QStringList { "2", "2" };
    QTest::newRow("4: nothing") << "4" << QStringList { "tag" } << QStringList();
    QTest::newRow("empty: nothing") << "" << QStringList { "tag" } << QStringList();
}

void TestPayPage::payModelCodes()
{
    QFETCH(QString, payModel);
    QFETCH(QStringList, clicks);
    QFETCH(QStringList, codes);

    openPage(payModel);
    if (codes.isEmpty()) {
        // A refresh job would hold a pool thread through its pause before the request.
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        for (const QString &click : clicks) {
            // Both buttons are hidden for these models, so the tag is the only thing left to
            // click.
            QCOMPARE(click, QStringLiteral("tag"));
            QTest::mouseClick(tagLabel, Qt::LeftButton);
        }
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(15000));
        QCOMPARE(requestsTo(server, orderPath), QStringList());
        QVERIFY(imageShow->findChild<QLabel *>()->pixmap(Qt::ReturnByValue).isNull());
        return;
    }

    // Each click waits for the order before it, so that no job is overtaken before it asks.
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo(server, orderPath).size(), 1, 8000);
    for (int i = 0; i < clicks.size(); ++i) {
        const QString &click = clicks.at(i);
        if (click == QLatin1String("tag"))
            QTest::mouseClick(tagLabel, Qt::LeftButton);
        else
            QTest::mouseClick(click == QLatin1String("alipay") ? alipayButton : wechatButton, Qt::LeftButton);
        // Opening the page made one order and clicks 0 to i made one each, so after the first
        // click, with i at 0, two are expected.
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(server, orderPath).size(), i + 2, 8000);
        // A click on the tag chooses no button, so the selection is compared only after a button
        // click.
        if (click != QLatin1String("tag")) {
            const bool alipay = click == QLatin1String("alipay");
            QCOMPARE(alipayButton->isSelected(), alipay);
            QCOMPARE(wechatButton->isSelected(), !alipay);
            QCOMPARE(tagLabel->text(), alipay ? QStringLiteral("支付宝") : QStringLiteral("微信"));
        }
    }

    QStringList expected;
    for (const QString &code : codes)
        expected << QStringLiteral("/public/order.json?phone=13912345678&versionId=v1&useCoupon=false&useCoupon2=false"
                                   "&payModel=")
                + code;
    // Compares whole requests in order, so a wrong coupon flag or a surplus order fails as well as
    // a wrong code. For clicks on WeChat and then Alipay the three requests end in 1, 2 and 1.
    QCOMPARE(requestsTo(server, orderPath), expected);
}

// Every $price$ in the configured text is replaced, in exactly that spelling; other text passes
// through unchanged.
void TestPayPage::priceTexts_data()
{
    QTest::addColumn<QString>("text3");
    QTest::addColumn<QString>("shownForBasic"); // price 49.00
    QTest::addColumn<QString>("shownForPro"); // price 99.00, a second page after the first
    QTest::newRow("one placeholder") << "(原价$price$元)"
                                     << "(原价49.00元)"
                                     << "(原价99.00元)";
    QTest::newRow("no placeholder") << "(优惠券限时有效)"
                                    << "(优惠券限时有效)"
                                    << "(优惠券限时有效)";
    QTest::newRow("two placeholders") << "$price$元 → $price$元"
                                      << "49.00元 → 49.00元"
                                      << "99.00元 → 99.00元";
    QTest::newRow("other spellings stay") << "$PRICE$ $Price$ price"
                                          << "$PRICE$ $Price$ price"
                                          << "$PRICE$ $Price$ price";
}

void TestPayPage::priceTexts()
{
    QFETCH(QString, text3);
    QFETCH(QString, shownForBasic);
    QFETCH(QString, shownForPro);
    const ConfigText configured = remoteConfig.text3;
    remoteConfig.text3 = { text3, 200, 30, 40 };

    // A pay model without a method orders nothing, so only the texts are at work.
    openPage(QStringLiteral("4"), basicVersion());
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("versionTitleLabel"))->text(), QStringLiteral("Basic"));
    QCOMPARE(
        page->findChild<QLabel *>(QStringLiteral("serviceContentLabel"))->text(), QStringLiteral("一年内免费更新"));
    QCOMPARE(
        page->findChild<QLabel *>(QStringLiteral("installContentLabel"))->text(), QStringLiteral("下载后双击安装"));
    QCOMPARE(priceFirst->text(), QStringLiteral("￥49.00元/永久激活"));
    QCOMPARE(priceLast->text(), shownForBasic);
    // Qt picks the palette group by window focus and enabled state, so the configured colour has
    // to be set in all three or the label would change colour when the window loses focus.
    for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        QCOMPARE(priceLast->palette().color(group, QPalette::WindowText), QColor(200, 30, 40, 255));

    // A second page proves that the first left the shared template alone. Had it written its
    // result back, the mark would be gone and this page would show 49.00 too.
    openPage(QStringLiteral("4"), proVersion());
    QCOMPARE(priceFirst->text(), QStringLiteral("￥99.00元/永久激活"));
    QCOMPARE(priceLast->text(), shownForPro);
    QCOMPARE(remoteConfig.text3.text, text3);

    // couponPrices expects the text set in initTestCase.
    remoteConfig.text3 = configured;
}

void TestPayPage::couponPrices()
{
    // The expected prices are the version's own 49.00, 39.00 and 29.00; they are not calculated
    // from these amounts, as 49 less 5 would be 44.
    product.coupon1 = 5;
    product.coupon2 = 10;
    const QString asked = QStringLiteral("/public/order.json?phone=13912345678&versionId=v1&useCoupon=%1&useCoupon2=%2"
                                         "&payModel=1");
    openPage(QStringLiteral("1"));
    // Waits until the first order is on screen, so that the two later ones can be counted as the
    // second and third.
    QTRY_COMPARE_WITH_TIMEOUT(shownQrc(), qrcOf(QStringLiteral("A100")), 8000);
    QCOMPARE(priceFirst->text(), QStringLiteral("￥49.00元/永久激活"));

    // The first offer taken: the next order and its price carry the coupon.
    int accepted = 0;
    acceptNextOffer(&accepted);
    QCloseEvent firstClose;
    page->windowClose(&firstClose, 1);
    QCOMPARE(accepted, 1);
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo(server, orderPath).size(), 2, 8000);
    QCOMPARE(requestsTo(server, orderPath).last(), asked.arg("true", "false"));
    QTRY_COMPARE_WITH_TIMEOUT(priceFirst->text(), QStringLiteral("￥39.00元/永久激活"), 5000);

    // The second offer taken as well: both flags are set and the last price wins.
    acceptNextOffer(&accepted);
    QCloseEvent secondClose;
    page->windowClose(&secondClose, 1);
    // The counter runs on from the first offer, so 2 means one acceptance for each close.
    QCOMPARE(accepted, 2);
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo(server, orderPath).size(), 3, 8000);
    QCOMPARE(requestsTo(server, orderPath).last(), asked.arg("true", "true"));
    QTRY_COMPARE_WITH_TIMEOUT(priceFirst->text(), QStringLiteral("￥29.00元/永久激活"), 5000);
    // The original price stays at 49.00 however many coupons apply.
    QCOMPARE(priceLast->text(), QStringLiteral("(原价49.00元)"));
}

void TestPayPage::paidOrderIsHandedOver_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("cardamom"); // null when the answer has none
    // The answer carries decoys: another orderId, another version and a cardamonId spelt with n.
    // The handed-over order must keep its own number and version and take the key's id from
    // cardamomId.
    QTest::newRow("a card key") << QByteArray(
        R"({"effective":true,"status":1,"orderId":"Q-other","cardamom":"KEY-7F3A","cardamomId":"c77",)"
        R"("cardamonId":"wrong key","tel":"13912345678","versionItem":{"id":"v9","name":"Other"}})")
                                << "KEY-7F3A";
    // Null and empty are separate rows because QCOMPARE treats such strings as equal; the test
    // compares isNull as well.
    QTest::newRow("no card key stays null")
        << QByteArray(R"({"effective":true,"status":1,"cardamomId":"c77","tel":"13912345678"})") << QString();
    QTest::newRow("an empty card key stays empty")
        << QByteArray(R"({"effective":true,"status":1,"cardamom":"","cardamomId":"c77","tel":"13912345678"})") << "";
}

void TestPayPage::paidOrderIsHandedOver()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, cardamom);
    server.setJson(askOrderPath, answer.toStdString());

    openPage(QStringLiteral("1"));
    QSignalSpy gotoOrder(page.get(), &PayPage::gotoOrderPage);
    QVERIFY(gotoOrder.wait(8000));
    QCOMPARE(askedIds(server), QStringList { "A100" });

    // Expected is the order as the shop made it, with only the card key, its id and the tel taken
    // from the paid answer. So payStatus is still 0, while tel has changed from 13800000000 to
    // 13912345678.
    const Order paid = gotoOrder.first().first().value<Order>();
    QCOMPARE(paid.id, QStringLiteral("A100"));
    QCOMPARE(paid.orderId, QStringLiteral("Q2026A100"));
    QCOMPARE(paid.aliOrderId, QStringLiteral("ali-A100"));
    QCOMPARE(paid.payStatus, 0);
    QCOMPARE(paid.qrc, qrcOf(QStringLiteral("A100")));
    QCOMPARE(paid.useCoupon, true);
    QCOMPARE(paid.versionItem.id, QStringLiteral("v1"));
    QCOMPARE(paid.versionItem.name, QStringLiteral("Basic"));
    QCOMPARE(paid.versionItem.url, QStringLiteral("http://dl.example.com/basic"));
    QCOMPARE(paid.versionItem.price, QStringLiteral("49.00"));
    QCOMPARE(paid.versionItem.prePrice, QStringLiteral("39.00"));
    QCOMPARE(paid.payModel, QStringLiteral("1"));
    QCOMPARE(paid.cardamom, cardamom);
    QCOMPARE(paid.cardamom.isNull(), cardamom.isNull());
    QCOMPARE(paid.cardamonId, QStringLiteral("c77"));
    QCOMPARE(paid.tel, QStringLiteral("13912345678"));
    // Neither the order nor the answer carries a product id.
    QVERIFY(paid.productId.isNull());
    // The page's own order is not the one completed.
    QVERIFY(page->getCurrentOrder().cardamom.isNull());
    QCOMPARE(page->getCurrentOrder().tel, QStringLiteral("13800000000"));
    // Gives a second hand-over that is already queued the chance to arrive before the count is
    // checked.
    QCoreApplication::processEvents();
    QCOMPARE(gotoOrder.count(), 1);
}

void TestPayPage::backStopsPolling()
{
    openPage(QStringLiteral("1"));
    QSignalSpy back(page.get(), &PayPage::returnUpperLevel);
    // The first question proves that the watch is running before the button is clicked; otherwise
    // the silence afterwards would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(askedIds(server), QStringList { "A100" }, 8000);

    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("returnButton")), Qt::LeftButton);
    QCOMPARE(back.count(), 1);
    // Longer than one polling interval after the first answer: a running watch would have asked again.
    QTest::qWait(3600);
    QCOMPARE(askedIds(server), QStringList { "A100" });
    QCOMPARE(back.count(), 1);
}

// Both rows answer a question about A after B has replaced it. A refusal must not disturb B, but a
// payment for A must still be handed over, because the customer has paid for it.
void TestPayPage::answerForAReplacedOrder_data()
{
    QTest::addColumn<QByteArray>("answerForA");
    QTest::addColumn<bool>("paid");
    QTest::newRow("not effective") << QByteArray(R"({"effective":false,"status":0})") << false;
    QTest::newRow("paid") << QByteArray(R"({"effective":true,"status":1,"cardamom":"KEY-A","cardamomId":"cA",)"
                                        R"("tel":"13912345678"})")
                          << true;
}

void TestPayPage::answerForAReplacedOrder()
{
    QFETCH(QByteArray, answerForA);
    QFETCH(bool, paid);
    // Every new order is the next of A1, B2, C3 ...; the answer about A waits until B is on screen.
    auto created = std::make_shared<std::atomic<int>>(0);
    // The counter is shared with the handler and atomic, since answers may be made away from this
    // thread. It starts at 0, so n = 0 gives A1 and n = 1 gives B2.
    server.setHandler(orderPath, [created](const std::string &) {
        const int n = (*created)++;
        const QString id = QString(QChar('A' + n)) + QString::number(n + 1);
        return json(orderJson(id, qrcOf(id)));
    });
    holdAnswerFor(QStringLiteral("A1"), answerForA.toStdString());

    openPage(QStringLiteral("1"));
    QSignalSpy gotoOrder(page.get(), &PayPage::gotoOrderPage);
    // The question about A1 has to reach the shop before the click below; otherwise B could
    // replace A without any answer being held back.
    QTRY_COMPARE_WITH_TIMEOUT(askedIds(server), QStringList { "A1" }, 8000);
    QTRY_COMPARE_WITH_TIMEOUT(shownQrc(), qrcOf(QStringLiteral("A1")), 5000);
    QTest::mouseClick(wechatButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(shownQrc(), qrcOf(QStringLiteral("B2")), 8000);
    QCOMPARE(page->getCurrentOrder().id, QStringLiteral("B2"));
    QVERIFY(loading->isHidden());

    // Starts recording only now, so that the loading of A and B themselves is not counted.
    QSignalSpy refreshStarted(page.get(), &PayPage::showLoadingSignal);
    heldAnswer->release();
    if (paid) {
        QVERIFY(gotoOrder.wait(5000));
        const Order handed = gotoOrder.first().first().value<Order>();
        // B2 is on screen at this moment, yet the order handed over is the one the question was
        // about.
        QCOMPARE(handed.id, QStringLiteral("A1"));
        QCOMPARE(handed.orderId, QStringLiteral("Q2026A1"));
        QCOMPARE(handed.qrc, qrcOf(QStringLiteral("A1")));
        QCOMPARE(handed.cardamom, QStringLiteral("KEY-A"));
        QCOMPARE(handed.cardamonId, QStringLiteral("cA"));
        QCOMPARE(refreshStarted.count(), 0);
        return;
    }
    // The watch goes on with B; a refresh for the stale answer would start at once.
    QTRY_COMPARE_WITH_TIMEOUT(askedIds(server), QStringList({ "A1", "B2" }), 5000);
    QTest::qWait(1000);
    QCOMPARE(refreshStarted.count(), 0);
    QCOMPARE(gotoOrder.count(), 0);
    QCOMPARE(requestsTo(server, orderPath).size(), 2);
    QCOMPARE(page->getCurrentOrder().id, QStringLiteral("B2"));
    QCOMPARE(shownQrc(), qrcOf(QStringLiteral("B2")));
    QVERIFY(loading->isHidden());
}

// The order and the answer give different numbers and version names, so the result shows which one
// was used. The rows also bound how many orders the page keeps: A1 must survive one newer order
// and be gone after nine. Changing that limit may mean changing the rows.
void TestPayPage::latePaidAnswerHandsOverTheAskedOrder_data()
{
    QTest::addColumn<int>("newerOrders"); // installed while the answer about A1 is held back
    QTest::addColumn<QString>("orderId");
    QTest::addColumn<QString>("qrc");
    QTest::addColumn<QString>("versionName");

    // A1 is still one of the page's orders: it is handed over, completed by the answer.
    QTest::newRow("one newer order, A1 kept")
        << 1 << QStringLiteral("Q2026A1") << QStringLiteral("https://qr.example.com/pay/A1") << QStringLiteral("Basic");
    // A1 has fallen out of the orders the page keeps: the answer alone describes it, not J10.
    QTest::newRow("nine newer orders, A1 no longer kept")
        << 9 << QStringLiteral("Q-PAID-A1") << QString() << QStringLiteral("Answered");
}

void TestPayPage::latePaidAnswerHandsOverTheAskedOrder()
{
    QFETCH(int, newerOrders);
    QFETCH(QString, orderId);
    QFETCH(QString, qrc);
    QFETCH(QString, versionName);
    // Every new order is the next of A1, B2, C3 ... J10.
    auto created = std::make_shared<std::atomic<int>>(0);
    server.setHandler(orderPath, [created](const std::string &) {
        const int n = (*created)++;
        const QString id = QString(QChar('A' + n)) + QString::number(n + 1);
        return json(orderJson(id, qrcOf(id)));
    });
    holdAnswerFor(QStringLiteral("A1"),
        R"({"effective":true,"status":1,"orderId":"Q-PAID-A1","cardamom":"KEY-A","cardamomId":"cA",)"
        R"("tel":"13912345678","versionItem":{"id":"v7","name":"Answered"}})");

    openPage(QStringLiteral("1"));
    QSignalSpy gotoOrder(page.get(), &PayPage::gotoOrderPage);
    QTRY_COMPARE_WITH_TIMEOUT(askedIds(server), QStringList { "A1" }, 8000);
    // One order after the other, so that no request is overtaken before it reaches the shop.
    for (int n = 1; n <= newerOrders; ++n) {
        // WeChat is already chosen from the second round on, but each click still makes a new
        // order. The last id is B2 with one round and J10 with nine.
        QTest::mouseClick(wechatButton, Qt::LeftButton);
        const QString id = QString(QChar('A' + n)) + QString::number(n + 1);
        QTRY_COMPARE_WITH_TIMEOUT(page->getCurrentOrder().id, id, 8000);
    }
    // The held answer goes out by itself after 20 seconds, so all the newer orders have to be made
    // within that time.
    QCOMPARE(gotoOrder.count(), 0);

    heldAnswer->release();
    QVERIFY(gotoOrder.wait(8000));
    const Order handed = gotoOrder.first().first().value<Order>();
    QCOMPARE(handed.id, QStringLiteral("A1"));
    QCOMPARE(handed.orderId, orderId);
    QCOMPARE(handed.qrc, qrc);
    QCOMPARE(handed.versionItem.name, versionName);
    QCOMPARE(handed.cardamom, QStringLiteral("KEY-A"));
    QCOMPARE(handed.cardamonId, QStringLiteral("cA"));
    QCOMPARE(handed.tel, QStringLiteral("13912345678"));
    QCoreApplication::processEvents();
    QCOMPARE(gotoOrder.count(), 1);
}

void TestPayPage::rapidSwitchesEndOnTheLastChoice()
{
    // Orders r1, r2 ... carry the code they were asked with in their payment link. Every answer
    // comes after a random delay; Alipay's take longer than a WeChat run needs to pause and ask.
    auto created = std::make_shared<std::atomic<int>>(0);
    server.setHandler(orderPath, [created](const std::string &target) {
        const QString id = QStringLiteral("r") + QString::number(++*created);
        const QString code = queryValue(QString::fromStdString(target), QStringLiteral("payModel"));
        // Code 1 waits 1300 to 1499 ms, other codes 0 to 149 ms, so a WeChat order asked for later
        // can still arrive first.
        const int delayMs = code == QLatin1String("1") ? 1300 + QRandomGenerator::global()->bounded(200)
                                                       : QRandomGenerator::global()->bounded(150);
        // The code becomes the end of the link: order r7 made for WeChat shows a picture ending in
        // r7/2.
        return json(orderJson(id, qrcOf(id) + QStringLiteral("/") + code, code), delayMs);
    });
    server.setHandler(
        askOrderPath, [](const std::string &) { return json(pending, QRandomGenerator::global()->bounded(200)); });
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(8); // more runs in flight at once than a small machine would have

    openPage(QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(!shownQrc().isEmpty(), 8000);
    // The fixed seed repeats the same gaps between clicks on every run; the shop's delays come
    // from the global generator and differ.
    QRandomGenerator random(20260517);
    // Even rounds click Alipay and odd ones WeChat, so both bursts of 100, ending at 99 and 199,
    // finish on WeChat.
    for (int i = 0; i < 200; ++i) {
        // Twice the burst lets an Alipay order be asked for and chooses WeChat while the shop is
        // still making it, so the older order arrives after the newer one; the picture must be
        // WeChat's all the same.
        const bool alipayInFlight = i == 98 || i == 198;
        // Drains the earlier runs first, so that the next Alipay request to arrive can only be the
        // one from this click.
        if (alipayInFlight)
            QVERIFY(pool->waitForDone(20000));
        const int alipayAsked = requestsTo(server, orderPath).filter(QStringLiteral("payModel=1")).size();
        QTest::mouseClick(i % 2 == 0 ? alipayButton : wechatButton, Qt::LeftButton);
        if (alipayInFlight) {
            // Once the request has arrived, its answer is still at least 1300 ms away, so the
            // WeChat click of the next round falls while it is being made.
            QTRY_COMPARE_WITH_TIMEOUT(
                requestsTo(server, orderPath).filter(QStringLiteral("payModel=1")).size(), alipayAsked + 1, 8000);
        } else if (i == 99 || i == 199) {
            // Both orders have been answered when the pool is idle, but their results may still be
            // queued for this thread. They are delivered before the picture is compared, so a late
            // Alipay order has had its chance to replace it.
            QVERIFY(pool->waitForDone(20000));
            QCoreApplication::sendPostedEvents();
            QCOMPARE(shownQrc(), qrcOf(page->getCurrentOrder().id) + QStringLiteral("/2"));
        } else {
            // Gaps of 0 to 7 ms make most clicks overtake the refresh before them.
            QTest::qWait(random.bounded(8));
        }
    }
    QVERIFY(wechatButton->isSelected());

    // The id is read once and compared again after the wait, which shows that the watch settled on
    // the last order and that nothing replaced it meanwhile.
    const QString current = page->getCurrentOrder().id;
    QTRY_VERIFY_WITH_TIMEOUT(!askedIds(server).isEmpty() && askedIds(server).last() == current, 6000);
    QCOMPARE(page->getCurrentOrder().id, current);
    QCOMPARE(shownQrc(), qrcOf(current) + QStringLiteral("/2"));
    QVERIFY(loading->isHidden());
}

void TestPayPage::destroyingWhileAQueryHangsReturnsAtOnce()
{
    // Nothing releases this answer before cleanup, so the question hangs for up to 20 seconds. A
    // destructor that waited for it would go far beyond the one second allowed below.
    holdAnswerFor(QStringLiteral("A100"), pending);
    openPage(QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(askedIds(server), QStringList { "A100" }, 8000);

    QElapsedTimer clock;
    clock.start();
    page.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(clock.elapsed())));
}

// Creates the QApplication before the test object, whose members and pages need it.
QTEST_MAIN(TestPayPage)
#include "tst_paypage.moc"
