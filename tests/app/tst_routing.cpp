/*
 * Opens a MainWindow on a product and checks which page stands on its stage, which order number
 * the settings keep, and what the right column shows. Each case sets the saved number and the
 * shop's answer first, then builds the window, because the first page is judged as soon as the
 * constructor returns. Pages are then switched through their own signals or the window's route
 * methods, and the outcome is read back from the widgets, the settings and the server's request
 * log. Settings, server and environment are shared by the whole run, so init() and cleanup() put
 * back what a case may have changed.
 */
#include "buttonbox.h"
#include "imageviewer.h"
#include "mainwindow.h"
#include "order.h"
#include "productinfo.h"
#include "scriptedserver.h"
#include "toastfinder.h"
#include "toolarea.h"
#include "versionfixture.h"
#include "versionitem.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Only the path: lookups() matches it as a prefix, because the logged targets go on with "?id="
// and the number.
const char queryPath[] = "/public/queryByOrderNumber";
// The key ends in the id that init() gives the product. Change one without the other and the
// window would look under a different key from the one the cases fill.
const QString savedIdKey = QStringLiteral("orderId449");
const QString savedId = QStringLiteral("Q2026120800017");

// Opens its own QSettings instead of asking the window, so it sees what was really stored. A
// missing key reads as an empty string, just like an empty value; isStored() tells the two apart.
QString storedValue(const QString &key)
{
    return QSettings(QStringLiteral("quillmere"), QStringLiteral("quillmere")).value(key).toString();
}

bool isStored(const QString &key)
{
    return QSettings(QStringLiteral("quillmere"), QStringLiteral("quillmere")).contains(key);
}

void store(const QString &key, const QString &value)
{
    QSettings settings(QStringLiteral("quillmere"), QStringLiteral("quillmere"));
    settings.setValue(key, value);
    // Writes the value out now, so that a window built next finds it.
    settings.sync();
}

// Removing a key that is not there does nothing, so init() can call this whatever the last case
// stored. Never pass an empty key: QSettings would then remove every entry.
void forget(const QString &key)
{
    QSettings settings(QStringLiteral("quillmere"), QStringLiteral("quillmere"));
    settings.remove(key);
    settings.sync();
}

VersionItem basicVersion()
{
    return versionItem(QStringLiteral("v1"), QStringLiteral("Basic"), QStringLiteral("49.00"), QStringLiteral("39.00"),
        QStringLiteral("29.00"));
}

// The shop's answer for a looked-up order; a null orderId leaves the field out.
std::string lookupAnswer(const QString &orderId, int payStatus, const QString &cardamom = QStringLiteral("KEY-449-77"))
{
    // The comma belongs to the optional piece, so the JSON stays valid with or without it. The
    // test is for null, not for empty: an empty, non-null orderId still writes the field.
    const QString number = orderId.isNull() ? QString() : QStringLiteral(R"("orderId":"%1",)").arg(orderId);
    // Each arg() fills the lowest marker left, so the calls must stay in the order number,
    // payStatus, cardamom. With "NEW-9" and 1 the text begins
    // {"id":"77","orderId":"NEW-9","payStatus":1. A value that itself held a marker such as %2
    // would be filled in by a later call.
    return QStringLiteral(R"({"id":"77",%1"payStatus":%2,"qrc":"https://qr.example.com/pay/77",)"
                          R"("versionItem":{"id":"v1","name":"Basic","url":"https://dl.example.com/basic",)"
                          R"("price":"49.00"},"payModel":"1","cardamom":"%3","cardamonId":"5",)"
                          R"("tel":"13800138000"})")
        .arg(number)
        .arg(payStatus)
        .arg(cardamom)
        .toStdString();
}

ScriptedServer::Answer answer(int status, const std::string &body, const std::string &contentType = "application/json")
{
    ScriptedServer::Answer scripted;
    scripted.status = status;
    scripted.body = body;
    scripted.contentType = contentType;
    return scripted;
}

// Encodes the picture in memory, so the test needs no image file. Its 30 by 40 pixels have the
// same 3:4 shape as the 300 by 400 scan hint.
std::string pngBytes()
{
    QImage image(30, 40, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// deleteLater() only posts an event. Sending those events here, for all receivers, destroys the
// replaced pages at a known point, so a case can check a page both before and after its deletion.
void deleteReplacedPages() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Answers the next modal dialog from the event loop, accepting it, and remembers that one came. Its
// timers go with it, so a dialog that never comes leaves nothing behind.
class OfferAnswer : public QObject
{
public:
    bool seen = false;

    void acceptNextDialog()
    {
        // The first look waits for an event loop, so the caller can go on to the call that opens
        // the dialog; the dialog's own loop then runs the timer. One look plus 50 more at 20 ms
        // apart gives the dialog about a second to appear.
        QTimer::singleShot(0, this, [this] { poll(50); });
    }

private:
    void poll(int triesLeft)
    {
        // The cast gives null both when nothing modal is up and when the modal widget is no
        // QDialog; either way the search goes on. After accepting, no new timer is started, so one
        // call answers at most one dialog.
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            seen = true;
            dialog->accept();
            return;
        }
        if (triesLeft > 0)
            QTimer::singleShot(20, this, [this, triesLeft] { poll(triesLeft - 1); });
    }
};

} // namespace

// Lets the answer travel through the QVariant behind addColumn() and QFETCH. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ScriptedServer::Answer)

// Which page the window opens on, how the pages hand over to each other, and what the right
// column shows meanwhile, against one scripted shop for the whole run (the shop's address is
// discovered once per process).
class TestRouting : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first case, and init() and cleanup() around every case and
    // every data row. A slot ending in _data fills the rows for the slot of the same name.
    void initTestCase();
    void init();
    void cleanup();

    void noSavedOrderOpensActivationWithoutLookup();
    void paidSavedOrderOpensOrderPage_data();
    void paidSavedOrderOpensOrderPage();
    void unpaidOrFailedLookupKeepsTheSavedId_data();
    void unpaidOrFailedLookupKeepsTheSavedId();
    void payBackAndPayBuildsFreshPages();
    void paidOnThePayPageShowsTheOrder();
    void newOrderReplacesTheSavedOne_data();
    void newOrderReplacesTheSavedOne();
    void scanHintShowsOnlyOnThePayPage();
    void noScanHintWithoutPicture();
    void closeOnActivationClosesTheWindow();
    void closeOnThePayPageIsHandedToItsOffer();

private:
    void openWindow();
    QWidget *currentPage() const;
    QStringList lookups() const;
    ImageViewer *scanHint() const;
    QPushButton *customServiceButton() const;

    // Lives for the whole run, so an answer scripted by one case stays until something replaces
    // it. init() rescripts only the order lookup; the other paths keep what initTestCase() gave
    // them.
    ScriptedServer server;
    // The window is given this object's address. Members are destroyed in reverse order, so the
    // window goes first, then the product and the server.
    ProductInfo product;
    std::unique_ptr<MainWindow> window;
};

void TestRouting::initTestCase()
{
    // Must be set before the first window is built, because discovery happens only once and a
    // later change would not be noticed.
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    server.setJson("/public/version_list.json", R"([{"id":"v1","name":"Basic","price":"49.00"}])");
    // A pay page creates its order at once and then polls it: the order stays unpaid.
    server.setJson("/public/order.json",
        R"({"id":"501","orderId":"Q2026120800501","qrc":"https://qr.example.com/pay/501","payStatus":0,)"
        R"("payModel":"1","versionItem":{"id":"v1","name":"Basic","price":"49.00"}})");
    server.setJson("/public/askOrder.json", R"({"effective":true,"status":0})");
    server.setBytes("/static/scan.png", pngBytes(), "image/png");
    store(QStringLiteral("current_input_phone"), QStringLiteral("13800138000"));
}

void TestRouting::init()
{
    // Settings outlast the case and even the process, so both keys used here are cleared before
    // each case.
    forget(savedIdKey);
    forget(QStringLiteral("orderId450"));
    // By default the lookup finds the saved order paid. Cases that need something else script this
    // path again before they open the window.
    server.setJson(queryPath, lookupAnswer(savedId, 1));
    // From here on the log holds only this case's requests, which lets lookups() be compared with
    // an exact list.
    server.clearRequests();
    // A fresh object drops what a case changed, such as a cleared scanPng or a set coupon1. No
    // window exists at this point, since cleanup() has already destroyed it.
    product = ProductInfo();
    product.id = QStringLiteral("449");
    product.name = QStringLiteral("测试商店");
    product.payModel = QStringLiteral("1");
    product.customServiceUrl = QStringLiteral("https://kf.example.com/chat");
    product.scanPng = server.baseUrl() + QStringLiteral("/static/scan.png");
}

void TestRouting::cleanup()
{
    // The order matters: first the window, then replaced pages still waiting for deletion, then
    // the jobs those pages left on the pool. Toasts are dismissed last, when no page or job of
    // this case is left to raise another.
    window.reset();
    deleteReplacedPages();
    // Order jobs of deleted pay pages still end on the pool; none may outlive the case.
    QThreadPool::globalInstance()->waitForDone(10000);
    dismissToasts();
}

// The cases look at the page and the request log right after this call, so they count on the
// constructor to finish the lookup and choose the page. The assignment builds the new window
// before destroying an old one, so a case that restarts must reset the pointer first.
void TestRouting::openWindow() { window = std::make_unique<MainWindow>(&product); }

// The page standing on the stage; a replaced page is no longer in the stage's layout.
QWidget *TestRouting::currentPage() const
{
    // Gives null when the stage or its layout is missing, and also when the layout holds no page
    // or more than one. A page left behind in the layout therefore fails the caller's check too.
    auto *stage = window->findChild<QFrame *>(QStringLiteral("leftStage"));
    if (!stage || !stage->layout() || stage->layout()->count() != 1)
        return nullptr;
    return stage->layout()->itemAt(0)->widget();
}

// Returns the lookups in the order they arrived, with the query string, so a case can check the
// number that was asked for as well as how often.
QStringList TestRouting::lookups() const
{
    QStringList found;
    for (const QString &target : server.requests()) {
        if (target.startsWith(QLatin1String(queryPath)))
            found << target;
    }
    return found;
}

ImageViewer *TestRouting::scanHint() const
{
    // Null stands for none as well as for several, so a check for non-null also proves that the
    // window has exactly one viewer.
    const QList<ImageViewer *> viewers = window->findChildren<ImageViewer *>();
    return viewers.size() == 1 ? viewers.first() : nullptr;
}

QPushButton *TestRouting::customServiceButton() const
{
    // Searches inside the tool area only, so a button of the same name elsewhere in the window
    // cannot be mistaken for this one.
    auto *toolArea = window->findChild<ToolArea *>();
    return toolArea ? toolArea->findChild<QPushButton *>(QStringLiteral("customService")) : nullptr;
}

void TestRouting::noSavedOrderOpensActivationWithoutLookup()
{
    // Another product's saved order is none of this window's business.
    store(QStringLiteral("orderId450"), savedId);
    openWindow();

    QVERIFY(currentPage());
    QCOMPARE(currentPage()->objectName(), QStringLiteral("activation"));
    QVERIFY2(lookups().isEmpty(), qPrintable(lookups().join(' ')));
    // Asks for the key itself, because an empty value written by mistake would look the same as no
    // value through storedValue().
    QVERIFY(!isStored(savedIdKey));
}

void TestRouting::paidSavedOrderOpensOrderPage_data()
{
    QTest::addColumn<QString>("answeredNumber"); // null: the answer has no orderId
    QTest::addColumn<QString>("savedAfter");

    // The shop answers under the number it keeps now; that number is what the window saves.
    QTest::newRow("answered under a newer number")
        << QStringLiteral("Q2026120899999") << QStringLiteral("Q2026120899999");
    // The answer is the order asked for by the saved number, so that number stays.
    QTest::newRow("answered without a number") << QString() << QStringLiteral("Q2026120800017");
    QTest::newRow("answered with an empty number") << QStringLiteral("") << QStringLiteral("Q2026120800017");
}

void TestRouting::paidSavedOrderOpensOrderPage()
{
    QFETCH(QString, answeredNumber);
    QFETCH(QString, savedAfter);
    store(savedIdKey, savedId);
    server.setJson(queryPath, lookupAnswer(answeredNumber, 1));
    openWindow();

    // Comparing the whole list proves that there was exactly one lookup and that it asked for the
    // saved number, not for the one in the answer.
    QCOMPARE(lookups(), QStringList { QStringLiteral("/public/queryByOrderNumber?id=Q2026120800017") });
    QVERIFY(currentPage());
    QCOMPARE(currentPage()->objectName(), QStringLiteral("OrderPage"));
    auto *key = currentPage()->findChild<QLabel *>(QStringLiteral("orderProductNameLabel_3"));
    QVERIFY(key);
    QCOMPARE(key->text(), QStringLiteral("KEY-449-77"));
    QCOMPARE(storedValue(savedIdKey), savedAfter);
    QVERIFY(customServiceButton());
    // This window is never shown, so isVisible() would be false for every child. isVisibleTo()
    // tells whether the button would appear once the window does.
    QVERIFY(customServiceButton()->isVisibleTo(window.get()));
    // The hint must exist and be hidden. Without this check, a missing viewer would be a null
    // pointer on the next line.
    QVERIFY(scanHint());
    QVERIFY(!scanHint()->isVisibleTo(window.get()));
}

void TestRouting::unpaidOrFailedLookupKeepsTheSavedId_data()
{
    QTest::addColumn<ScriptedServer::Answer>("lookup");

    QTest::newRow("unpaid, payStatus 0") << answer(200, lookupAnswer(savedId, 0));
    QTest::newRow("closed, payStatus 2") << answer(200, lookupAnswer(savedId, 2));
    QTest::newRow("empty object") << answer(200, "{}");
    QTest::newRow("404") << answer(404, R"({"error":"no such order"})");
    QTest::newRow("500") << answer(500, R"({"error":"database down"})");
    QTest::newRow("not JSON") << answer(200, "<html><body>gateway login</body></html>", "text/html");
    // The body is that of a paid order, which would open the order page if it arrived. Only the
    // dropped connection can lead to the Activation page here.
    ScriptedServer::Answer dropped = answer(200, lookupAnswer(savedId, 1));
    dropped.drop = true;
    QTest::newRow("dropped connection") << dropped;
}

void TestRouting::unpaidOrFailedLookupKeepsTheSavedId()
{
    QFETCH(ScriptedServer::Answer, lookup);
    store(savedIdKey, savedId);
    server.setAnswer(queryPath, lookup);
    openWindow();

    // The number of attempts is left open; what counts is that there was at least one and that
    // each asked for the saved number.
    QVERIFY(!lookups().isEmpty());
    for (const QString &target : lookups())
        QCOMPARE(target, QStringLiteral("/public/queryByOrderNumber?id=Q2026120800017"));
    QVERIFY(currentPage());
    QCOMPARE(currentPage()->objectName(), QStringLiteral("activation"));
    // A failed or unpaid lookup must not cost the customer the number: it has to be there for the
    // next start to ask again.
    QCOMPARE(storedValue(savedIdKey), savedId);
    QVERIFY(!customServiceButton()->isVisibleTo(window.get()));
}

void TestRouting::payBackAndPayBuildsFreshPages()
{
    openWindow();
    // QPointer turns null when the page is destroyed, which lets the case tell a page that was
    // only replaced from one that is gone.
    QPointer<QWidget> activation = currentPage();
    QVERIFY(activation);

    // The Activation page's own signal, as its lookup would send it.
    QVERIFY(QMetaObject::invokeMethod(activation, "gotoPayPage", Q_ARG(VersionItem, basicVersion())));
    // The signal is delivered directly, so the pay page already stands on the stage when
    // invokeMethod() returns.
    QPointer<QWidget> firstPay = currentPage();
    QVERIFY(firstPay);
    QCOMPARE(firstPay->objectName(), QStringLiteral("PayPage"));
    deleteReplacedPages();
    QVERIFY(!activation);

    // The pay page's back button.
    auto *back = firstPay->findChild<QPushButton *>(QStringLiteral("returnButton"));
    QVERIFY(back);
    QVERIFY(qobject_cast<ButtonBox *>(back->parentWidget()));
    // click() runs the connected slots before it returns, so the stage can be checked at once.
    back->click();
    QVERIFY(currentPage());
    QCOMPARE(currentPage()->objectName(), QStringLiteral("activation"));
    // Deleted later, not under its own button's signal.
    QVERIFY(firstPay);
    deleteReplacedPages();
    QVERIFY(!firstPay);

    // The second round starts from the newly built Activation page, which shows that fresh pages
    // are connected to the window just like the first one.
    QVERIFY(QMetaObject::invokeMethod(currentPage(), "gotoPayPage", Q_ARG(VersionItem, basicVersion())));
    QPointer<QWidget> secondPay = currentPage();
    QVERIFY(secondPay);
    QCOMPARE(secondPay->objectName(), QStringLiteral("PayPage"));
    deleteReplacedPages();
    QVERIFY(secondPay);
    // Counts over the whole window, not just the stage, so a replaced page that was never deleted
    // would show up here.
    QCOMPARE(window->findChildren<QFrame *>(QStringLiteral("PayPage")).size(), 1);
    QCOMPARE(window->findChildren<QFrame *>(QStringLiteral("activation")).size(), 0);
}

void TestRouting::paidOnThePayPageShowsTheOrder()
{
    openWindow();
    window->routePayPage(basicVersion());
    QWidget *pay = currentPage();
    QVERIFY(pay);
    QVERIFY(!customServiceButton()->isVisibleTo(window.get()));

    // id and orderId differ on purpose: the window must save the order number Q2026120800501, not
    // the id 501.
    Order paid;
    paid.id = QStringLiteral("501");
    paid.orderId = QStringLiteral("Q2026120800501");
    paid.payStatus = 1;
    paid.versionItem = basicVersion();
    paid.cardamom = QStringLiteral("KEY-PAID-501");
    paid.cardamonId = QStringLiteral("9");
    QVERIFY(QMetaObject::invokeMethod(pay, "gotoOrderPage", Q_ARG(Order, paid)));

    QVERIFY(currentPage());
    QCOMPARE(currentPage()->objectName(), QStringLiteral("OrderPage"));
    QCOMPARE(storedValue(savedIdKey), QStringLiteral("Q2026120800501"));
    QVERIFY(customServiceButton()->isVisibleTo(window.get()));
    QVERIFY(!scanHint()->isVisibleTo(window.get()));
}

void TestRouting::newOrderReplacesTheSavedOne_data()
{
    QTest::addColumn<QString>("source"); // the page that hands the paid order over
    QTest::addColumn<QString>("paidNumber"); // the new order's orderId
    QTest::addColumn<QStringList>("nextLookups"); // what the next start asks the shop
    QTest::addColumn<QString>("nextPage");
    QTest::addColumn<QString>("nextKey"); // the key shown on the next start's order page

    // An empty list means that the next start must not ask the shop at all. That is the expected
    // result when the new order came without a number.
    const QStringList none;
    const QStringList newNine { QStringLiteral("/public/queryByOrderNumber?id=NEW-9") };
    QTest::newRow("paid on the pay page, no order number") << "PayPage"
                                                           << "" << none << "activation"
                                                           << "";
    QTest::newRow("paid on the pay page, NEW-9") << "PayPage"
                                                 << "NEW-9" << newNine << "OrderPage"
                                                 << "KEY-NEW-9";
    QTest::newRow("found paid by the Activation page, no order number") << "activation"
                                                                        << "" << none << "activation"
                                                                        << "";
    QTest::newRow("found paid by the Activation page, NEW-9") << "activation"
                                                              << "NEW-9" << newNine << "OrderPage"
                                                              << "KEY-NEW-9";
}

// OLD-7 was saved by an earlier purchase and could not be looked up at this start; a new purchase is made, and the
// next start must not bring OLD-7 back.
void TestRouting::newOrderReplacesTheSavedOne()
{
    QFETCH(QString, source);
    QFETCH(QString, paidNumber);
    QFETCH(QStringList, nextLookups);
    QFETCH(QString, nextPage);
    QFETCH(QString, nextKey);
    store(savedIdKey, QStringLiteral("OLD-7"));
    // The server outlives this function and keeps the handler, so the flag is shared with the
    // handler instead of captured by reference. It is atomic because requests may be answered on
    // another thread.
    auto shopReachable = std::make_shared<std::atomic<bool>>(false);
    server.setHandler(queryPath, [shopReachable](const std::string &target) {
        if (!*shopReachable)
            return answer(500, R"({"error":"database down"})");
        // Both orders are paid, each under its own number and key.
        const QString id = QUrlQuery(QUrl(QString::fromStdString(target)).query()).queryItemValue("id");
        // Echoes the number asked for: id=NEW-9 gives the key KEY-NEW-9, and id=OLD-7 would give
        // KEY-OLD-7. If the old order came back, the key on the page would give it away.
        return answer(200, lookupAnswer(id, 1, QStringLiteral("KEY-") + id));
    });
    openWindow();
    QCOMPARE(currentPage()->objectName(), QStringLiteral("activation"));
    QCOMPARE(storedValue(savedIdKey), QStringLiteral("OLD-7"));

    // For the other source nothing needs doing, because the failed lookup has already left the
    // window on the Activation page.
    if (source == QLatin1String("PayPage"))
        window->routePayPage(basicVersion());
    QCOMPARE(currentPage()->objectName(), source);
    Order paid;
    paid.id = QStringLiteral("601");
    paid.orderId = paidNumber;
    paid.payStatus = 1;
    paid.versionItem = basicVersion();
    paid.cardamom = QStringLiteral("KEY-PAID-601");
    QVERIFY(QMetaObject::invokeMethod(currentPage(), "gotoOrderPage", Q_ARG(Order, paid)));
    QCOMPARE(currentPage()->objectName(), QStringLiteral("OrderPage"));
    // In the rows without a number this must read as empty: OLD-7 has to go even though there is
    // nothing to put in its place.
    QCOMPARE(storedValue(savedIdKey), paidNumber);

    // The next start.
    window.reset();
    // The first window and its pages must be gone before the second start, and the log is emptied
    // so that it holds only the second start's lookups.
    deleteReplacedPages();
    server.clearRequests();
    *shopReachable = true;
    openWindow();
    QCOMPARE(lookups(), nextLookups);
    QVERIFY(currentPage());
    QCOMPARE(currentPage()->objectName(), nextPage);
    if (nextPage == QLatin1String("OrderPage")) {
        auto *key = currentPage()->findChild<QLabel *>(QStringLiteral("orderProductNameLabel_3"));
        QVERIFY(key);
        QCOMPARE(key->text(), nextKey);
    }
}

void TestRouting::scanHintShowsOnlyOnThePayPage()
{
    openWindow();
    // This case uses isVisible(), which is true only for widgets in a window that is really shown.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // The pointer is kept across all page changes below, so the case expects one viewer that is
    // hidden and shown, not rebuilt for each page.
    ImageViewer *hint = scanHint();
    QVERIFY(hint);
    QVERIFY(!hint->isWindow());
    // The hint lies outside the stage, so replacing the page there does not take the hint along.
    QVERIFY(!window->findChild<QFrame *>(QStringLiteral("leftStage"))->isAncestorOf(hint));
    // Equal minimum and maximum fix the size, whatever the size of the picture.
    QCOMPARE(hint->minimumSize(), QSize(300, 400));
    QCOMPARE(hint->maximumSize(), QSize(300, 400));
    QCOMPARE(hint->contentsMargins(), QMargins(0, 30, 0, 0));

    QVERIFY(!hint->isVisible());
    window->routePayPage(basicVersion());
    QVERIFY(hint->isVisible());
    window->routeActivationPage();
    QVERIFY(!hint->isVisible());
    window->routePayPage(basicVersion());
    QVERIFY(hint->isVisible());
    Order paid;
    paid.orderId = QStringLiteral("Q2026120800501");
    paid.payStatus = 1;
    paid.cardamom = QStringLiteral("KEY-PAID-501");
    window->routeOrderPage(paid);
    QVERIFY(!hint->isVisible());

    // The picture came from the product's address.
    QVERIFY(server.requests().contains(QStringLiteral("/static/scan.png")));
}

void TestRouting::noScanHintWithoutPicture()
{
    // Has to happen before the window is built, since the case expects that no viewer is created
    // even at the start.
    product.scanPng.clear();
    openWindow();
    QVERIFY(window->findChildren<ImageViewer *>().isEmpty());

    window->routePayPage(basicVersion());
    QCOMPARE(currentPage()->objectName(), QStringLiteral("PayPage"));
    window->routeActivationPage();
    QCOMPARE(currentPage()->objectName(), QStringLiteral("activation"));
    QVERIFY(window->findChildren<ImageViewer *>().isEmpty());
}

void TestRouting::closeOnActivationClosesTheWindow()
{
    openWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // close() returns true only if the window accepted it. No dialog helper is set up, because no
    // offer is expected on this page.
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
}

void TestRouting::closeOnThePayPageIsHandedToItsOffer()
{
    // Set before the window is built; init() replaces the product afterwards, so other cases do
    // not see this coupon.
    product.coupon1 = 5;
    openWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->routePayPage(basicVersion());
    QPointer<QWidget> pay = currentPage();

    // Taking the offer keeps the customer: the window stays open.
    OfferAnswer offer;
    // Must be called before close(), which does not return while the modal offer is open. Without
    // it the case would hang there.
    offer.acceptNextDialog();
    QVERIFY(!window->close());
    QVERIFY(offer.seen);
    QVERIFY(window->isVisible());

    // Back on the Activation page the deleted pay page has no say any more.
    pay->findChild<QPushButton *>(QStringLiteral("returnButton"))->click();
    deleteReplacedPages();
    QVERIFY(!pay);
    // Watches for a dialog that must not come. If one came after all, it would be accepted and
    // seen would be set, so the case would fail instead of waiting for ever.
    OfferAnswer none;
    none.acceptNextDialog();
    QVERIFY(window->close());
    QVERIFY(!none.seen);
    QVERIFY(!window->isVisible());
}

// Creates the QApplication that the widgets need before any case runs.
QTEST_MAIN(TestRouting)
#include "tst_routing.moc"
