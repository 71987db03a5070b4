/*
 * Turns what a customer meets after a faulty answer into a line of text and compares it with the
 * text a table holds for that request and that kind of fault. The data function crosses sites()
 * with faults; the test picks a run method by the site's harness, and that method calls breakSite
 * at the moment its scenario needs, drives the page or the program, and builds the outcome from
 * widgets, toasts, signals and the shop's request log. The relay, the scripted shop, the settings,
 * the product and the timeout variable are shared, so init sets them afresh before each case, and
 * cleanup drops the shop before it waits for background jobs. For a request that hangs, the page
 * and picture harnesses also check that leaving takes no more than a second.
 */
#include "activation.h"
#include "imageviewer.h"
#include "mainwindow.h"
#include "paypage.h"
#include "productinfo.h"
#include "scriptedserver.h"
#include "settingsstore.h"
#include "shopclient.h"
#include "shoprelay.h"
#include "toastfinder.h"
#include "versionitem.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <functional>
#include <iterator>
#include <memory>

namespace {

// The faults every request meets in turn. "healthy" is the control: the site's good answer.
enum class FaultKind { None, Refused, Status, NotJson, WrongContainer, NumbersForStrings, NullFields, Reset, Hang };

struct Fault
{
    const char *name;
    FaultKind kind;
    // Read for FaultKind::Status alone, where it becomes the status of the scripted answer; in the
    // other rows it has no effect.
    int status;
};

// The test receives a position in this array, and the row's name is built from name. With 11
// faults and 12 sites the table has 132 rows.
const Fault faults[] = {
    { "healthy", FaultKind::None, 200 },
    { "connection refused", FaultKind::Refused, 0 },
    { "302", FaultKind::Status, 302 },
    { "404", FaultKind::Status, 404 },
    { "500", FaultKind::Status, 500 },
    { "200, not JSON", FaultKind::NotJson, 200 },
    { "200, array for object", FaultKind::WrongContainer, 200 }, // an object where a list belongs
    { "200, numbers for strings", FaultKind::NumbersForStrings, 200 },
    { "200, null fields", FaultKind::NullFields, 200 },
    { "closed mid-answer", FaultKind::Reset, 200 }, // the headers promise a body that never comes
    { "no answer", FaultKind::Hang, 200 },
};

// How each request site is driven: the real program for start-up, pages in this process after it.
enum class Harness {
    Startup,
    SavedOrder,
    VersionList,
    PhoneLookup,
    OrderCreation,
    StatusQuery,
    GiftPicture,
    ScanPicture
};

// A request site and what the customer meets there, by the kind of answer the site got. Every
// failed request (refused, 302, 404, 500, reset, no answer) has the site's "failed" outcome, with
// "%failure" standing for the request's failure text.
struct Site
{
    QString name;
    Harness harness;
    // Used both to script the shop's answer and, as a prefix, to count requests. It is not unique:
    // the phone lookup and the order creation share /public/order.json.
    QByteArray path;
    // The good answer: "$SHOP" is the shop's own address, "$RELAY" the one the client asks; empty
    // for a picture.
    QByteArray healthyBody;
    QString healthy;
    // Serves four kinds of fault: refused, status, reset and hang. The columns after it are for
    // answers that arrive whole with status 200 but hold the wrong thing.
    QString failed;
    QString notJson;
    QString wrongContainer;
    QString numbers;
    QString nulls;
};

// Also the orderId in the saved-order lookup's good answer below; runSavedOrder stores it and
// checks that it survives.
const char savedOrderId[] = "Q2026120800017";
const char phone[] = "13800138000";

const QList<Site> &sites()
{
    // Built on the first call and kept, so the references that siteAt and the test take into it
    // stay valid.
    static const QList<Site> table = [] {
        // The parts follow the order in which the program's watcher reports them. runClient joins
        // them with "; " and adds the exit code last, so a new report from the watcher changes
        // these texts too.
        const QString window = "window on activation; service button shown; icon 40x30; background 900x600; exit 0";
        const QString configDefaults
            = "window on activation; service button hidden; icon 40x30; background 900x600; exit 0";
        // expectedOutcome puts the failure text in place of %failure, so one entry covers both a
        // bad status and a lost connection.
        const QString box = "error box 错误: %failure; exit -1";
        const QString noShop = "error box 错误: 请求服务器失败; exit -1";
        const QString noProduct = "error box 错误: 请求失败!; exit -1";
        const QString defaultIcon
            = "window on activation; service button shown; icon default; background 900x600; exit 0";
        const QString noBackground = "window on activation; service button shown; icon 40x30; background none; exit 0";
        // "kept" means that the settings still hold savedOrderId after the main window was built,
        // whichever page it chose.
        const QString restored = "order page; saved id kept";
        const QString notRestored = "activation page; saved id kept";
        const QString noVersions = "no versions; toast 获取版本列表失败";
        const QString blankVersion = "versions: (blank); no toast";
        const QString lookupFailed = "toast 查询失败，请重新查询; no hand-over; activate button enabled";
        const QString toPay = "toast 该手机号不存在授权，将跳转至付款页面; hand-over to the pay page";
        const QString orderKept = "toast 创建订单失败!; order 501 kept; its code hidden; polling 501";
        const QString pollingOn = "no toast; order 501 kept; polling 501 goes on";
        const QString noGift = "no gift picture; no toast";
        const QString noScan = "no scan picture; no toast";

        // name, how it is driven, path, good answer; then the outcome when healthy, when the request
        // failed, for a body that is not JSON, an array for an object (or the other way round), numbers
        // for strings, and null fields.
        return QList<Site> {
            { "discovery", Harness::Startup, "/exe/domain2025.json", R"({"exe":"$RELAY"})", window, box, noShop, noShop,
                noShop, noShop },
            { "config", Harness::Startup, "/public/config",
                R"({"showKefuBtn":true,"text1":{"text":"限时优惠","r":255,"g":0,"b":0}})", window, box, configDefaults,
                configDefaults, window, configDefaults },
            { "product", Harness::Startup, "/public/product.json",
                R"({"id":"449","name":"测试商店","icon":"$SHOP/static/icon.png",)"
                R"("backgroundImage":"$SHOP/static/bg.png","payModel":"1","scanPng":""})",
                window, box, noProduct, noProduct, noProduct, noProduct },
            { "window icon", Harness::Startup, "/static/icon.png", "", window, defaultIcon, defaultIcon, defaultIcon,
                defaultIcon, defaultIcon },
            { "background", Harness::Startup, "/static/bg.png", "", window, noBackground, noBackground, noBackground,
                noBackground, noBackground },
            { "saved-order lookup", Harness::SavedOrder, "/public/queryByOrderNumber",
                R"({"id":"77","orderId":"Q2026120800017","payStatus":1,"qrc":"https://qr.example.com/pay/77",)"
                R"("versionItem":{"id":"v1","name":"Basic","price":"49.00"},"payModel":"1",)"
                R"("cardamom":"KEY-449-77","cardamonId":"5","tel":"13800138000"})",
                restored, notRestored, notRestored, notRestored, restored, notRestored },
            { "version list", Harness::VersionList, "/public/version_list.json",
                R"([{"id":"v1","name":"Basic","price":"49.00"}])", "versions: Basic; no toast", noVersions, noVersions,
                noVersions, blankVersion, blankVersion },
            { "phone lookup", Harness::PhoneLookup, "/public/order.json",
                R"({"id":"77","orderId":"Q2026120800077","payStatus":1,"qrc":"https://qr.example.com/pay/77",)"
                R"("versionItem":{"id":"v1","name":"Basic","price":"49.00"},"cardamom":"KEY-449-77",)"
                R"("cardamonId":"5","tel":"13800138000"})",
                "no toast; hand-over to the order page", lookupFailed, lookupFailed, lookupFailed, toPay, toPay },
            { "order creation", Harness::OrderCreation, "/public/order.json",
                R"({"id":"502","orderId":"Q2026120800502","payStatus":0,"qrc":"https://qr.example.com/pay/502",)"
                R"("versionItem":{"id":"v1","name":"Basic","price":"49.00"},"payModel":"1"})",
                "no toast; order 502 installed; its code shown; polling 502", orderKept, orderKept, orderKept,
                orderKept, orderKept },
            { "status query", Harness::StatusQuery, "/public/askOrder.json",
                R"({"effective":true,"status":1,"orderId":"Q2026120800501","cardamom":"KEY-449-501",)"
                R"("cardamomId":"9","versionItem":{"id":"v1","name":"Basic"},"tel":"13800138000"})",
                "no toast; hand-over of order 501 with key KEY-449-501", pollingOn, pollingOn, pollingOn,
                "no toast; hand-over of order 501 without a key", "no toast; a new order requested" },
            { "gift picture", Harness::GiftPicture, "/static/gift.png", "", "gift picture 760x450; no toast", noGift,
                noGift, noGift, noGift, noGift },
            { "scan picture", Harness::ScanPicture, "/static/scan.png", "", "scan picture 300x400; no toast", noScan,
                noScan, noScan, noScan, noScan },
        };
    }();
    return table;
}

QString expectedOutcome(const Site &site, const Fault &fault)
{
    // A copy, because replace below changes it in place. For discovery under a 404, "error box 错误:
    // %failure; exit -1" becomes "error box 错误: 请求失败!; exit -1"; a text without the mark comes out
    // unchanged.
    QString outcome;
    switch (fault.kind) {
    case FaultKind::None:
        outcome = site.healthy;
        break;
    case FaultKind::NotJson:
        outcome = site.notJson;
        break;
    case FaultKind::WrongContainer:
        outcome = site.wrongContainer;
        break;
    case FaultKind::NumbersForStrings:
        outcome = site.numbers;
        break;
    case FaultKind::NullFields:
        outcome = site.nulls;
        break;
    // Refused, Status, Reset and Hang end here: in these the request itself fails, and no body is
    // read.
    default:
        outcome = site.failed;
    }
    // A bad status has a failure text of its own; refused, reset and hanging requests share the
    // other one.
    const QString failure
        = fault.kind == FaultKind::Status ? QStringLiteral("请求失败!") : QStringLiteral("请求服务器失败");
    return outcome.replace(QLatin1String("%failure"), failure);
}

// The wrong shapes, made from the good answer.
QJsonValue numbersForStrings(const QJsonValue &value)
{
    if (value.isString())
        return 7;
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = numbersForStrings(it.value());
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = numbersForStrings(*it);
        return array;
    }
    // Numbers, booleans and nulls pass as they are. The config answer therefore keeps showKefuBtn
    // true, which is why its numbers column still expects the service button.
    return value;
}

// Empties objects but keeps lists at their length: [{"id":"v1","name":"Basic"}] becomes
// [{"id":null,"name":null}]. The version list thus still has one entry, shown as "(blank)". Fields
// of an object are nulled without looking inside them.
QJsonValue nullFields(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = QJsonValue::Null;
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = nullFields(*it);
        return array;
    }
    return value;
}

// An array holding the object, or the list's first element on its own.
QJsonValue otherContainer(const QJsonValue &value)
{
    // The version list's one element comes out as a bare object. Any other good body is an object
    // and takes the wrapping below, for example {"exe":"..."} to [{"exe":"..."}].
    if (value.isArray())
        return value.toArray().first();
    return QJsonArray { value };
}

QJsonValue root(const QJsonDocument &document)
{
    // QJsonDocument keeps arrays and objects apart, while the shape changers above work on a
    // single QJsonValue. A document that failed to parse would come out as an empty object.
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

QByteArray compact(const QJsonValue &value)
{
    // Expects an array or an object, the two things a document can hold here; a plain value would
    // be written as {}.
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// One picture serves the icon, the background and both viewers. The icon is expected at this very
// size, 40x30; the 900x600, 760x450 and 300x400 in the table are therefore sizes the client gives
// it.
std::string png()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

ScriptedServer::Answer jsonAnswer(const QByteArray &body, int status = 200)
{
    ScriptedServer::Answer answer;
    answer.status = status;
    answer.body = body.toStdString();
    return answer;
}

// The table is built once, but each case has a new shop, so the addresses go in only when an
// answer is made. body is taken by value because replace edits it.
QByteArray filledIn(QByteArray body, const QString &shop, const QString &relay)
{
    return body.replace("$SHOP", shop.toUtf8()).replace("$RELAY", relay.toUtf8());
}

ScriptedServer::Answer healthyAnswer(const Site &site, const QString &shop, const QString &relay)
{
    // An empty good body marks a picture site; it must not be sent as an empty JSON answer.
    if (site.healthyBody.isEmpty()) {
        ScriptedServer::Answer picture;
        picture.body = png();
        picture.contentType = "image/png";
        return picture;
    }
    return jsonAnswer(filledIn(site.healthyBody, shop, relay));
}

// The site's answer under a fault; a refused connection is made by the case itself.
ScriptedServer::Answer faultyAnswer(const Site &site, const Fault &fault, const QString &shop, const QString &relay)
{
    // Reset and Hang keep this good answer and only set a flag on it, so what breaks is the
    // delivery and not the content.
    ScriptedServer::Answer answer = healthyAnswer(site, shop, relay);
    // A picture site gets JSON of the wrong shape where its picture belongs.
    const QJsonDocument good = QJsonDocument::fromJson(
        site.healthyBody.isEmpty() ? QByteArray(R"({"picture":"gift.png"})") : QByteArray(answer.body.c_str()));
    switch (fault.kind) {
    case FaultKind::None:
    case FaultKind::Refused:
        break;
    case FaultKind::Status:
        // The body is well-formed JSON on purpose, so that the status alone makes the request
        // fail.
        answer = jsonAnswer(R"({"error":"scripted failure"})", fault.status);
        break;
    case FaultKind::NotJson:
        answer = jsonAnswer("<html><body><h1>502 Bad Gateway</h1></body></html>");
        answer.contentType = "text/html";
        break;
    case FaultKind::WrongContainer:
        answer = jsonAnswer(compact(otherContainer(root(good))));
        break;
    case FaultKind::NumbersForStrings:
        answer = jsonAnswer(compact(numbersForStrings(root(good))));
        break;
    case FaultKind::NullFields:
        answer = jsonAnswer(compact(nullFields(root(good))));
        break;
    case FaultKind::Reset:
        answer.drop = true;
        break;
    case FaultKind::Hang:
        answer.hang = true;
        break;
    }
    return answer;
}

// The server listens just long enough to be given a port and closes when gone leaves scope.
// Connections to that port are then refused, as long as no other process takes it.
int deadPort()
{
    ScriptedServer gone;
    return gone.port();
}

// CLOCK_MONOTONIC is shared by the processes of one machine and does not jump when the date is
// set, so the closing time reported by the client's watcher can be subtracted from an end time
// taken here.
qint64 monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Every toast that shows while it watches, in order, as the customer saw them.
class ToastLog : public QObject
{
public:
    ToastLog()
    {
        // The timer fires only while the test runs the event loop, as QTest::qWait and qWaitFor
        // do; texts looks once more itself, so a toast on screen at that moment is not missed.
        connect(&poll, &QTimer::timeout, this, [this] { look(); });
        poll.start(10);
    }

    QStringList texts()
    {
        look();
        return seen;
    }

    QString describe()
    {
        const QStringList all = texts();
        return all.isEmpty() ? QStringLiteral("no toast")
                             : QStringLiteral("toast ") + all.join(QStringLiteral(", toast "));
    }

private:
    void look()
    {
        // Goes by widget and not by text, so two toasts with the same words are listed twice. A
        // toast already on screen when the log starts is listed as well, which is why leftovers
        // are dismissed beforehand.
        for (QWidget *toast : shownToasts()) {
            if (known.contains(toast))
                continue;
            known << toast;
            const auto *label = toast->findChild<QLabel *>(QStringLiteral("ToastLabel"));
            seen << (label ? label->text() : QStringLiteral("<no ToastLabel>"));
        }
    }

    QTimer poll;
    // QPointer turns null when its toast is deleted. With plain pointers, a new toast built at the
    // same address would pass for one already listed.
    QList<QPointer<QWidget>> known;
    QStringList seen;
};

// The same id, name and price as the version in the scripted answers, so the pay page opens for a
// version the shop knows.
VersionItem basicVersion()
{
    VersionItem item;
    item.id = QStringLiteral("v1");
    item.name = QStringLiteral("Basic");
    item.price = QStringLiteral("49.00");
    return item;
}

// Waits for the awaited change, at most ms; the outcome then reports whatever came by then.
template <typename Awaited> void waitAtMost(int ms, Awaited awaited)
{
    if (!QTest::qWaitFor(awaited, ms))
        qDebug() << "waited" << ms << "ms for a change that never came";
}

// A request timeout longer than any case, so that a request with no answer still hangs when the
// customer leaves.
void outlastTheCase() { qputenv("QUILLMERE_REQUEST_TIMEOUT_MS", "20000"); }

// Lets go of what the customer leaves while a request hangs, and fails the case unless it went
// within a second; heard, when not empty, is what the left page said afterwards, which fails too.
template <typename Left> void leaveAtOnce(std::unique_ptr<Left> &left, const std::function<QString()> &heard = {})
{
    QElapsedTimer clock;
    clock.start();
    left.reset();
    // Read before heard runs, because heard may itself wait for background jobs and that time does
    // not belong to the leaving.
    const qint64 leftMs = clock.elapsed();
    const QString afterwards = heard ? heard() : QString();
    // outlastTheCase sets the request timeout to 20 s, so a destructor that waits for its request
    // goes far beyond the second allowed here.
    if (leftMs > 1000 || !afterwards.isEmpty()) {
        QTest::qFail(qPrintable(QStringLiteral("leaving took %1 ms while the request hung").arg(leftMs)
                         + (afterwards.isEmpty() ? QString() : QStringLiteral("; afterwards: ") + afterwards)),
            __FILE__, __LINE__);
    }
}

const Site &siteAt(const QByteArray &path)
{
    // The first match wins, so /public/order.json gives the phone lookup and not the order
    // creation. An unknown path falls through to the first site, discovery.
    for (const Site &site : sites()) {
        if (site.path == path)
            return site;
    }
    return sites().first();
}

} // namespace

// Every request the client makes, under every fault: the outcome the customer meets at each site
// is written once per site; the table runs each site against each fault. Start-up requests run in
// the real program; the rest run in this process against pages and the main window. The shop's
// address is learned once per process, so it is a relay's, and every case puts a fresh scripted
// shop behind it.
class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyRequestUnderEveryFault_data();
    void everyRequestUnderEveryFault();

private:
    void scriptShop();
    void breakSite(const Site &site, const Fault &fault);
    QString shopAddress() const { return shop->baseUrl(); }
    int requestsTo(const QByteArray &path) const;
    bool awaitRequestTo(const QByteArray &path, int before, const char *failure);
    QString lastQueriedId(const QByteArray &path) const;

    QString runStartup(const Site &site, const Fault &fault);
    QString runSavedOrder(const Site &site, const Fault &fault);
    QString runVersionList(const Site &site, const Fault &fault);
    QString runPhoneLookup(const Site &site, const Fault &fault);
    QString runOrderCreation(const Site &site, const Fault &fault);
    QString runStatusQuery(const Site &site, const Fault &fault);
    QString runPicture(const Site &site, const Fault &fault);

    // What one run of the real program gave. The two times are on the same clock, and their
    // difference is how long the program took to end after its window was closed.
    struct ClientRun
    {
        QString outcome;
        // Stays 0 when the watcher reported no closing, which runVersionList treats as a failure.
        qint64 closingAt = 0; // monotonic ms, when the watcher closed the window
        qint64 endedAt = 0;
    };
    ClientRun runClient(const QString &bootstrapHost, const QMap<QString, QString> &environment = {});
    std::unique_ptr<Activation> openActivation();
    std::unique_ptr<PayPage> openPayPage();

    ShopRelay relay;
    ScriptedServer discovery;
    std::unique_ptr<ScriptedServer> shop;
    // Belongs to this process; the program a case starts is given clientHome as its configuration
    // directory instead.
    SettingsStore settings;
    ProductInfo product;
    QTemporaryDir clientHome;
};

void TestFaultMatrix::initTestCase()
{
    // This process learns the relay as the shop's address, once.
    qputenv("QUILLMERE_BOOTSTRAP_HOST", discovery.host().toUtf8());
    // Must be in place before createUrl below, which needs the discovery answer. The comparison
    // then proves that this process goes through the relay, which stays while the shops behind it
    // change.
    discovery.setJson("/exe/domain2025.json", "{\"exe\":\"" + relay.baseUrl().toStdString() + "\"}");
    QCOMPARE(createUrl(QStringLiteral("/public/config")), relay.baseUrl() + QStringLiteral("/public/config"));
    QVERIFY(clientHome.isValid());
    // The picture viewers' downloads are awaited on their manager's finished(QNetworkReply *).
    qRegisterMetaType<QNetworkReply *>();
}

void TestFaultMatrix::init()
{
    // A new shop starts with an empty request log and has its own port, so the relay is pointed at
    // it before anything is asked.
    shop = std::make_unique<ScriptedServer>();
    relay.setShop(shop->port());
    // The case before may have left the relay refusing connections.
    QVERIFY(relay.acceptAgain());
    scriptShop();
    // The variable lasts as long as the process, and a hanging case leaves it at 500 or 20000.
    qputenv("QUILLMERE_REQUEST_TIMEOUT_MS", "5000");
    settings.setValue(SettingsStore::phoneKey, QString::fromLatin1(phone));
    // runSavedOrder writes this key; left in place, it would make the main window of a later
    // picture case start with an order lookup.
    settings.remove(SettingsStore::orderIdKey(QStringLiteral("449")));
    // Starts from an empty product, because runPicture puts the address of a shop that is gone by
    // now into couponPng or scanPng.
    product = ProductInfo();
    product.id = QStringLiteral("449");
    product.name = QStringLiteral("测试商店");
    product.payModel = QStringLiteral("1");
    product.customServiceUrl = QStringLiteral("https://kf.example.com/chat");
}

void TestFaultMatrix::cleanup()
{
    // The shop going releases any answer it holds back, so every job still waiting ends.
    shop.reset();
    // A job that ran on into the next case could send its request to that case's shop and be
    // counted there.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(15000));
    // Carries out the deleteLater calls still pending, so that no widget or reply of this case
    // lives on into the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The next case's ToastLog would list a toast left on screen as its own.
    dismissToasts();
}

// Good answers everywhere; the pay page's own order is 501 and stays unpaid.
void TestFaultMatrix::scriptShop()
{
    // Where two sites share a path, the later one overwrites the earlier; the two answers below
    // then replace what the table gave for their paths.
    for (const Site &site : sites())
        shop->setAnswer(site.path.toStdString(), healthyAnswer(site, shopAddress(), relay.baseUrl()));
    shop->setJson("/public/order.json",
        R"({"id":"501","orderId":"Q2026120800501","payStatus":0,"qrc":"https://qr.example.com/pay/501",)"
        R"("versionItem":{"id":"v1","name":"Basic","price":"49.00"},"payModel":"1"})");
    // The table's good status is a paid order, which would end a pay page at its first query.
    // Status 0 keeps it polling until breakSite puts the site's own answer in.
    shop->setJson("/public/askOrder.json", R"({"effective":true,"status":0,"orderId":"Q2026120800501"})");
}

// From now on the site's requests meet the fault. A request that never answers is given up after
// half a second, here and in the program a case starts: no outcome needs a longer wait.
void TestFaultMatrix::breakSite(const Site &site, const Fault &fault)
{
    // Refusal applies to the relay's whole address and not to one path, so every request through
    // it fails until acceptAgain. Pictures come straight from the shop, and their cases use a dead
    // port instead.
    if (fault.kind == FaultKind::Refused)
        relay.refuseNow();
    else
        shop->setAnswer(site.path.toStdString(), faultyAnswer(site, fault, shopAddress(), relay.baseUrl()));
    if (fault.kind == FaultKind::Hang)
        qputenv("QUILLMERE_REQUEST_TIMEOUT_MS", "500");
}

int TestFaultMatrix::requestsTo(const QByteArray &path) const
{
    int count = 0;
    for (const QString &target : shop->requests()) {
        // A prefix, because the target includes the query: /public/version_list.json?id=449 counts
        // for /public/version_list.json.
        if (target.startsWith(QString::fromLatin1(path)))
            ++count;
    }
    return count;
}

// Waits until the shop has had more than before requests for path; fails the case with failure if
// none comes.
bool TestFaultMatrix::awaitRequestTo(const QByteArray &path, int before, const char *failure)
{
    if (QTest::qWaitFor([&] { return requestsTo(path) > before; }, 5000))
        return true;
    QTest::qFail(failure, __FILE__, __LINE__);
    return false;
}

QString TestFaultMatrix::lastQueriedId(const QByteArray &path) const
{
    // Later requests overwrite earlier ones, so a target such as /public/askOrder.json?id=502
    // after one for 501 gives "502". Without a request for the path the result is empty.
    QString id;
    for (const QString &target : shop->requests()) {
        if (target.startsWith(QString::fromLatin1(path)))
            id = QUrlQuery(QUrl(target).query()).queryItemValue(QStringLiteral("id"));
    }
    return id;
}

void TestFaultMatrix::everyRequestUnderEveryFault_data()
{
    QTest::addColumn<int>("siteIndex");
    QTest::addColumn<int>("faultIndex");
    // Positions stand for the site and the fault, since a test column needs a type known to Qt's
    // meta-type system.
    for (int s = 0; s < sites().size(); ++s) {
        for (int f = 0; f < int(std::size(faults)); ++f) {
            const QString name = sites().at(s).name + QStringLiteral(" × ") + QString::fromUtf8(faults[f].name);
            QTest::newRow(name.toUtf8().constData()) << s << f;
        }
    }
}

void TestFaultMatrix::everyRequestUnderEveryFault()
{
    QFETCH(int, siteIndex);
    QFETCH(int, faultIndex);
    const Site &site = sites().at(siteIndex);
    const Fault &fault = faults[faultIndex];

    QString outcome;
    // Each run method receives the fault unapplied and chooses the moment itself: some pages must
    // first load in good order before their one request can be broken.
    switch (site.harness) {
    case Harness::Startup:
        outcome = runStartup(site, fault);
        break;
    case Harness::SavedOrder:
        outcome = runSavedOrder(site, fault);
        break;
    case Harness::VersionList:
        outcome = runVersionList(site, fault);
        break;
    case Harness::PhoneLookup:
        outcome = runPhoneLookup(site, fault);
        break;
    case Harness::OrderCreation:
        outcome = runOrderCreation(site, fault);
        break;
    case Harness::StatusQuery:
        outcome = runStatusQuery(site, fault);
        break;
    case Harness::GiftPicture:
    case Harness::ScanPicture:
        outcome = runPicture(site, fault);
        break;
    }
    // QTest::qFail inside a helper marks the case as failed but returns normally. The outcome may
    // then be cut short, and comparing it would only add a second, misleading failure.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(outcome, expectedOutcome(site, fault));
}

TestFaultMatrix::ClientRun TestFaultMatrix::runClient(
    const QString &bootstrapHost, const QMap<QString, QString> &environment)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMERE_BOOTSTRAP_HOST", bootstrapHost);
    // The request timeout is this process's: whatever breakSite chose reaches the program too.
    env.insert("LD_PRELOAD", FAULT_WATCH_PATH);
    env.insert("XDG_CONFIG_HOME", clientHome.path());
    // Put in last, so that a caller's values win over the ones set above.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    client.setProcessEnvironment(env);
    ClientRun run;
    // Takes the end time as soon as QProcess reports it, before the output is read and parsed.
    QObject::connect(&client, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &client,
        [&run] { run.endedAt = monotonicMs(); });
    client.start(QStringLiteral(CLIENT_PATH), QStringList());
    // Well above the 5 s request timeout that init sets, so a start-up that gives up on a request
    // still ends by itself in time.
    if (!client.waitForFinished(20000)) {
        client.kill();
        client.waitForFinished();
        run.outcome = QStringLiteral("still running after 20 s");
        return run;
    }
    QStringList seen;
    for (const QString &line : QString::fromUtf8(client.readAllStandardError()).split('\n')) {
        if (!line.startsWith(QLatin1String("FAULTWATCH ")))
            continue;
        // A line is the mark, a time and a free text: "FAULTWATCH 81234 closing" gives "closing"
        // here and 81234 below. Everything from the third word on is kept, so texts with spaces
        // stay whole.
        const QString what = line.section(' ', 2);
        if (what == QLatin1String("closing"))
            run.closingAt = line.section(' ', 1, 1).toLongLong();
        else
            seen << what;
    }
    if (client.exitStatus() == QProcess::CrashExit) {
        seen << QStringLiteral("crashed");
    } else {
        const int code = client.exitCode();
        // An exit status keeps eight bits, so -1 arrives as 255 and is turned back to match the
        // table's "exit -1".
        seen << QStringLiteral("exit %1").arg(code == 255 ? -1 : code); // -1 as the process sees it
    }
    run.outcome = seen.join(QStringLiteral("; "));
    return run;
}

QString TestFaultMatrix::runStartup(const Site &site, const Fault &fault)
{
    // The program asks the shop itself for discovery; that answer names the relay, and its later
    // requests to the shop's address go there.
    QString bootstrapHost = shop->host();
    if (fault.kind != FaultKind::Refused) {
        breakSite(site, fault);
    } else if (site.path == "/exe/domain2025.json") {
        // Discovery comes before the relay is known, so its refusal has to be at the bootstrap
        // address.
        bootstrapHost = QStringLiteral("127.0.0.1:%1").arg(deadPort());
    } else if (site.path == "/public/config") {
        relay.refuseNow();
    } else if (site.path == "/public/product.json") {
        // Config must still get through, or the program would fail there and never reach the
        // product request.
        relay.refuseOnceAsked("/public/config");
    } else {
        // A picture whose host is gone.
        QByteArray productBody = siteAt("/public/product.json").healthyBody;
        // Swaps the address of this one picture while the other keeps $SHOP, which filledIn then
        // resolves; so a missing icon still leaves the background, and the other way round.
        productBody.replace("$SHOP" + site.path, "http://127.0.0.1:" + QByteArray::number(deadPort()) + site.path);
        shop->setAnswer("/public/product.json", jsonAnswer(filledIn(productBody, shopAddress(), relay.baseUrl())));
    }
    return runClient(bootstrapHost).outcome;
}

QString TestFaultMatrix::runSavedOrder(const Site &site, const Fault &fault)
{
    const QString key = SettingsStore::orderIdKey(QStringLiteral("449"));
    // Both the saved id and the fault must be in place before the window is built, because its
    // constructor makes the lookup.
    settings.setValue(key, QString::fromLatin1(savedOrderId));
    breakSite(site, fault);

    // The lookup runs before the window shows: a silent shop is given up at the request timeout.
    MainWindow window(&product);
    auto *stage = window.findChild<QFrame *>(QStringLiteral("leftStage"));
    // The page is known by the object name of the one widget on the stage; an empty or crowded
    // stage reads as "none" and fails the comparison.
    const QString page = stage && stage->layout()->count() == 1 ? stage->layout()->itemAt(0)->widget()->objectName()
                                                                : QStringLiteral("none");
    const QString saved = settings.value(key);
    const QString pageName = page == QLatin1String("OrderPage") ? QStringLiteral("order page")
        : page == QLatin1String("activation")                   ? QStringLiteral("activation page")
                                                                : page;
    const QString savedState = saved == QLatin1String(savedOrderId) ? QStringLiteral("kept")
        : saved.isEmpty()                                           ? QStringLiteral("emptied")
                                                                    : QStringLiteral("replaced by ") + saved;
    return pageName + QStringLiteral("; saved id ") + savedState;
}

std::unique_ptr<Activation> TestFaultMatrix::openActivation()
{
    auto page = std::make_unique<Activation>();
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        qWarning("the Activation page was never shown");
    return page;
}

QString TestFaultMatrix::runVersionList(const Site &site, const Fault &fault)
{
    // Comes before the page is opened, since the page asks for its list without any click.
    breakSite(site, fault);
    // Created ahead of the page, so that a toast shown while the page opens is caught as well.
    ToastLog toasts;
    std::unique_ptr<Activation> page = openActivation();
    auto *versions = page->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
    if (!versions)
        return QStringLiteral("no version box");
    // A list or a toast ends the wait early. The extra 50 ms after it let a toast that comes along
    // with a list show up too, so "no toast" means something.
    waitAtMost(8000, [&] { return versions->count() > 0 || !toasts.texts().isEmpty(); });
    QTest::qWait(50);
    QStringList names;
    // A version without a name still counts as an entry and is written "(blank)", which keeps it
    // apart from an empty list.
    for (int i = 0; i < versions->count(); ++i)
        names << (versions->itemText(i).isEmpty() ? QStringLiteral("(blank)") : versions->itemText(i));
    const QString outcome
        = (names.isEmpty() ? QStringLiteral("no versions") : QStringLiteral("versions: ") + names.join(", "))
        + QStringLiteral("; ") + toasts.describe();
    page.reset();

    if (fault.kind == FaultKind::Hang) {
        // The list loads while the window shows: closing the window must end the program at once.
        shop->clearRequests();
        // The program inherits this variable through runClient. With the 500 ms set by breakSite,
        // the request could have ended by itself before the window had gone.
        outlastTheCase();
        const ClientRun run = runClient(shop->host(), { { "FAULT_WATCH_CLOSE_AFTER_MS", "300" } });
        const qint64 exitMs = run.endedAt - run.closingAt;
        // Four things must hold: the list was really asked for, the watcher closed the window, the
        // program ended with code 0, and it took at most a second.
        if (!shop->requests().contains(QStringLiteral("/public/version_list.json?id=449")) || run.closingAt == 0
            || !run.outcome.endsWith(QLatin1String("exit 0")) || exitMs > 1000) {
            QTest::qFail(
                qPrintable(
                    QStringLiteral("closing during a hanging list: %1; %2 ms to end").arg(run.outcome).arg(exitMs)),
                __FILE__, __LINE__);
        }
    }
    return outcome;
}

QString TestFaultMatrix::runPhoneLookup(const Site &site, const Fault &fault)
{
    // Opens a page, waits for its one version, and only then breaks the lookup and clicks.
    // handOver is written by the page's signals, so the caller must declare it before the page and
    // keep it longer.
    auto lookUp = [&](QString &handOver) {
        std::unique_ptr<Activation> page = openActivation();
        auto *versions = page->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
        auto *activate = page->findChild<QPushButton *>(QStringLiteral("activateButton"));
        if (!versions || !activate || !QTest::qWaitFor([&] { return versions->count() == 1; }, 5000))
            qWarning("the Activation page never listed its version");
        connect(page.get(), &Activation::gotoPayPage, page.get(),
            [&handOver] { handOver = QStringLiteral("hand-over to the pay page"); });
        connect(page.get(), &Activation::gotoOrderPage, page.get(),
            [&handOver] { handOver = QStringLiteral("hand-over to the order page"); });
        breakSite(site, fault);
        QTest::mouseClick(activate, Qt::LeftButton);
        return page;
    };

    ToastLog toasts;
    QString handOver;
    std::unique_ptr<Activation> page = lookUp(handOver);
    auto *activate = page->findChild<QPushButton *>(QStringLiteral("activateButton"));
    // A toast alone does not end the wait; the button must be enabled again too, because its state
    // is part of the outcome.
    waitAtMost(8000, [&] { return !handOver.isEmpty() || (activate->isEnabled() && !toasts.texts().isEmpty()); });
    QTest::qWait(50);
    QString outcome = toasts.describe() + QStringLiteral("; ");
    if (handOver.isEmpty())
        outcome += QStringLiteral("no hand-over; activate button ")
            + (activate->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    else
        outcome += handOver;
    page.reset();

    if (fault.kind == FaultKind::Hang) {
        // Leaving while the lookup hangs: the page goes at once and hears nothing afterwards.
        dismissToasts();
        shop->clearRequests();
        ToastLog later;
        QString lateHandOver;
        std::unique_ptr<Activation> leaving = lookUp(lateHandOver);
        outlastTheCase();
        if (!awaitRequestTo(site.path, requestsTo(site.path), "the lookup never reached the shop"))
            return outcome;
        leaveAtOnce(leaving, [&] {
            // The shop going ends the lookup the page left behind; whatever it reports must reach no one.
            shop.reset();
            QThreadPool::globalInstance()->waitForDone(15000);
            QTest::qWait(50);
            QStringList heard;
            if (!lateHandOver.isEmpty())
                heard << lateHandOver;
            if (!later.texts().isEmpty())
                heard << later.describe();
            return heard.join(QStringLiteral("; "));
        });
    }
    return outcome;
}

std::unique_ptr<PayPage> TestFaultMatrix::openPayPage()
{
    // The page is given a pointer to product, a member of the test, which outlives every page
    // opened here.
    auto page = std::make_unique<PayPage>(basicVersion(), &product);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        qWarning("the pay page was never shown");
    return page;
}

QString TestFaultMatrix::runOrderCreation(const Site &site, const Fault &fault)
{
    // A pay page with its first order, 501, under way; then a new order is asked for.
    auto payForFirstOrder = [&] {
        // Waits for the order and for its first status query, so that polling is known to run
        // before the second order is asked for.
        std::unique_ptr<PayPage> page = openPayPage();
        if (!QTest::qWaitFor([&] { return page->getCurrentOrder().id == QLatin1String("501"); }, 5000)
            || !QTest::qWaitFor([&] { return requestsTo("/public/askOrder.json") > 0; }, 5000))
            qWarning("the pay page never got its first order");
        return page;
    };
    auto askForNewOrder = [](PayPage *page) {
        // The customer clicks the payment method's tag to have the code made again.
        auto *tag = page->findChild<QLabel *>(QStringLiteral("alipayTagLabel"));
        QTest::mouseClick(tag, Qt::LeftButton);
    };

    std::unique_ptr<PayPage> page = payForFirstOrder();
    // Only now, because both orders come from the same path. The healthy row needs it too: it
    // replaces order 501 by the site's 502, and the new id shows that the second order was taken.
    breakSite(site, fault);
    ToastLog toasts;
    askForNewOrder(page.get());
    waitAtMost(8000, [&] { return !toasts.texts().isEmpty() || page->getCurrentOrder().id != QLatin1String("501"); });
    // A refused address opens again, so that the next status query shows whether polling went on.
    relay.acceptAgain();
    // Counted after the address has opened again, so that the query awaited next is a new one. Its
    // id tells which order is polled: 501 if the old one was kept, 502 if the new one was
    // installed.
    const int polls = requestsTo("/public/askOrder.json");
    const bool polled = QTest::qWaitFor([&] { return requestsTo("/public/askOrder.json") > polls; }, 5000);
    QTest::qWait(50);
    auto *code = page->findChild<QWidget *>(QStringLiteral("imageShow"));
    auto *loading = page->findChild<QWidget *>(QStringLiteral("loading"));
    const QString id = page->getCurrentOrder().id;
    const QString outcome = toasts.describe() + QStringLiteral("; order ") + id
        + (id == QLatin1String("501") ? QStringLiteral(" kept") : QStringLiteral(" installed"))
        + QStringLiteral("; its code ")
        + (!code->isHidden() && loading->isHidden() ? QStringLiteral("shown") : QStringLiteral("hidden"))
        + QStringLiteral("; polling ") + (polled ? lastQueriedId("/public/askOrder.json") : QStringLiteral("stopped"));
    // Ends the first page's polling before the log is cleared below, so that its queries do not
    // pass for those of the second page.
    page.reset();

    if (fault.kind == FaultKind::Hang) {
        // Leaving while the new order hangs: the page goes at once.
        scriptShop();
        shop->clearRequests();
        std::unique_ptr<PayPage> leaving = payForFirstOrder();
        breakSite(site, fault);
        // Must follow breakSite, which sets the timeout to 500 ms for a hanging request.
        outlastTheCase();
        // Counted after the first order and before the click, so that the request awaited below
        // can only be the new order's.
        const int before = requestsTo(site.path);
        askForNewOrder(leaving.get());
        if (awaitRequestTo(site.path, before, "the new order was never asked for"))
            leaveAtOnce(leaving);
    }
    return outcome;
}

QString TestFaultMatrix::runStatusQuery(const Site &site, const Fault &fault)
{
    // The address refuses from the moment the page has asked for its order: the order still
    // arrives, its status queries do not get through.
    if (fault.kind == FaultKind::Refused)
        relay.refuseOnceAsked("/public/order.json");
    else
        breakSite(site, fault);
    ToastLog toasts;
    // Declared before page, because the page's signal writes to it.
    QString handOver;
    std::unique_ptr<PayPage> page = openPayPage();
    connect(page.get(), &PayPage::gotoOrderPage, page.get(), [&handOver](const Order &paid) {
        // A null key is spelled out. It separates the good answer, with KEY-449-501, from the one
        // with numbers for strings, where the order is handed over but carries no key.
        handOver = QStringLiteral("hand-over of order ") + paid.id
            + (paid.cardamom.isNull() ? QStringLiteral(" without a key")
                                      : QStringLiteral(" with key ") + paid.cardamom);
    });
    if (!QTest::qWaitFor([&] { return page->getCurrentOrder().id == QLatin1String("501"); }, 5000))
        return QStringLiteral("the pay page never got its order");
    // A refused query leaves no trace at the shop: once it has been made, the address opens again.
    const int unseen = fault.kind == FaultKind::Refused ? 1 : 0;
    if (unseen) {
        // Gives the page time to make its first status query and have it refused before the
        // address opens again.
        QTest::qWait(300);
        relay.acceptAgain();
    }
    waitAtMost(9000, [&] {
        // The page's own order is the first request to /public/order.json, so a second one means
        // that the page has asked for a new order.
        return !handOver.isEmpty() || requestsTo("/public/order.json") > 1 || requestsTo(site.path) >= 2 - unseen;
    });
    QTest::qWait(50);
    QString outcome = toasts.describe() + QStringLiteral("; ");
    if (!handOver.isEmpty())
        outcome += handOver;
    else if (requestsTo("/public/order.json") > 1)
        outcome += QStringLiteral("a new order requested");
    else
        outcome += QStringLiteral("order ") + page->getCurrentOrder().id + QStringLiteral(" kept; polling ")
            + (requestsTo(site.path) >= 2 - unseen ? lastQueriedId(site.path) + QStringLiteral(" goes on")
                                                   : QStringLiteral("stopped"));
    page.reset();

    if (fault.kind == FaultKind::Hang) {
        // Leaving while a status query hangs: the page, and the polling thread it ends, go at once.
        shop->clearRequests();
        outlastTheCase();
        const int before = requestsTo(site.path);
        std::unique_ptr<PayPage> leaving = openPayPage();
        if (awaitRequestTo(site.path, before, "the status was never asked")) {
            // Lets the polling thread settle into its wait for the answer, so that the page is
            // left in the middle of a query.
            QTest::qWait(50);
            leaveAtOnce(leaving);
        }
    }
    return outcome;
}

QString TestFaultMatrix::runPicture(const Site &site, const Fault &fault)
{
    const bool gift = site.harness == Harness::GiftPicture;
    const QString url
        = (fault.kind == FaultKind::Refused ? QStringLiteral("http://127.0.0.1:%1").arg(deadPort()) : shopAddress())
        + QString::fromLatin1(site.path);
    (gift ? product.couponPng : product.scanPng) = url;
    if (fault.kind != FaultKind::Refused)
        breakSite(site, fault);

    ToastLog toasts;
    auto window = std::make_unique<MainWindow>(&product);
    ImageViewer *viewer = nullptr;
    if (gift) {
        // The gift viewer is a window of its own and is found among the top-level widgets; the
        // scan viewer sits inside the main window and is found as its child.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<ImageViewer *>(top))
                viewer = candidate;
        }
    } else {
        viewer = window->findChild<ImageViewer *>();
    }
    if (!viewer)
        return QStringLiteral("no viewer");
    // The reply can finish only once the event loop runs, and this method does not run it between
    // building the window and here, so the signal is not missed.
    QSignalSpy done(viewer->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);
    // A hanging download has no end to wait for, so its arrival at the shop is awaited instead;
    // the picture is then looked at while the answer is still outstanding.
    if (fault.kind == FaultKind::Hang)
        waitAtMost(5000, [&] { return requestsTo(site.path) > 0; });
    else if (!done.wait(5000))
        return QStringLiteral("the download never ended");
    QTest::qWait(50);
    // A label that was given no picture returns a null pixmap, which becomes "no gift picture" or
    // "no scan picture" below.
    const QPixmap picture = viewer->findChild<QLabel *>()->pixmap(Qt::ReturnByValue);
    const QString what = gift ? QStringLiteral("gift picture") : QStringLiteral("scan picture");
    const QString outcome
        = (picture.isNull() ? QStringLiteral("no ") + what
                            : what + QStringLiteral(" %1x%2").arg(picture.width()).arg(picture.height()))
        + QStringLiteral("; ") + toasts.describe();

    if (fault.kind == FaultKind::Hang) {
        // Closing the window while the picture hangs: it goes at once.
        leaveAtOnce(window);
    }
    return outcome;
}

QTEST_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
