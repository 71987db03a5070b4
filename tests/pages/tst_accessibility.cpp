/*
 * Builds the client's pages and its coupon dialog against a scripted server and reads them through
 * Qt's accessibility interfaces. Each test looks for visible controls without a name, compares
 * chosen names with the expected texts, and checks the order in which Tab reaches the controls.
 * The server replies and the remote texts are set once in initTestCase; each test then puts its
 * window into the shared page pointer, and cleanup destroys it and lets background work finish
 * before the next test. The two pay page tests open their page through a common helper and must
 * check afterwards whether it failed.
 */
#include "activation.h"
#include "buttonbox.h"
#include "coupondialog.h"
#include "imageshow.h"
#include "orderpage.h"
#include "paypage.h"
#include "productinfo.h"
#include "remoteconfig.h"
#include "scriptedserver.h"
#include "settingsstore.h"
#include "shopclient.h"
#include "toastfinder.h"
#include "toolarea.h"
#include "versionfixture.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const char versionListPath[] = "/public/version_list.json";
const char orderPath[] = "/public/order.json";
const char askOrderPath[] = "/public/askOrder.json";
// The first test row expects two entries in the version box, one for each object here.
const char twoVersions[] = R"([{"id":"v1","name":"Basic","url":"http://dl/basic","price":"49.00"},)"
                           R"({"id":"v2","name":"Pro","url":"http://dl/pro","price":"99.00"}])";
// The order is unpaid and carries a payment link, which gives the pay page a QR code to draw.
const char payOrder[] = R"({"id":"A100","orderId":"Q2026A100","aliOrderId":"ali-A100","payStatus":0,)"
                        R"("qrc":"https://qr.example.com/pay/A100","useCoupon":true,"payModel":"1",)"
                        R"("versionItem":{"id":"v1","name":"Basic","price":"49.00","prePrice":"39.00"}})";

// Where a widget sits, by object names from the window down, so a failure points at it even when the
// widget itself has no object name.
QString widgetPath(const QObject *object)
{
    QStringList parts;
    for (const QObject *o = object; o; o = o->parent()) {
        // Prepending puts the outermost name first. An unnamed QLabel directly inside imageShow
        // ends the path with "imageShow/<QLabel>".
        parts.prepend(o->objectName().isEmpty()
                ? QStringLiteral("<%1>").arg(QLatin1String(o->metaObject()->className()))
                : o->objectName());
        // The type check must come before the cast, since a parent may be a plain QObject. The
        // walk stops after adding the window, so a dialog's path does not run on into its owner.
        if (o->isWidgetType() && static_cast<const QWidget *>(o)->isWindow())
            break;
    }
    return parts.join(QLatin1Char('/'));
}

// Roles a customer operates or reads information from; each needs a name of its own.
bool needsName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::ProgressBar:
    case QAccessible::Graphic:
    case QAccessible::Animation:
        return true;
    // Plain text and containers end up here: they are not reported themselves, but collectUnnamed
    // still visits their children.
    default:
        return false;
    }
}

// The texts of the labels that say what iface is. Screen readers on Linux name a combo box by its
// label and read its current entry as its name.
QStringList labelOf(QAccessibleInterface *iface)
{
    QStringList labels;
    // Each relation is a pair whose first part is the related interface, here the label, so its
    // name is the label's text.
    for (const auto &relation : iface->relations(QAccessible::Label)) {
        const QString text = relation.first->text(QAccessible::Name).trimmed();
        if (!text.isEmpty())
            labels << text;
    }
    return labels;
}

// Walks the accessible tree below iface as a screen reader would, skipping what is not on screen, and
// lists the visible controls and pictures that have no name.
void collectUnnamed(QAccessibleInterface *iface, QStringList *unnamed, int depth = 0)
{
    // The depth limit ends the recursion even if the tree should lead back into itself.
    if (!iface || !iface->isValid() || depth > 64)
        return;
    // Returning here leaves out the whole subtree, so controls in a hidden frame are checked only
    // once that frame is shown.
    if (iface->state().invisible)
        return;
    // Either a name or a label with text is enough. A control with neither is listed with its path
    // and its role in hexadecimal, for instance "role 0x2b" for a push button.
    if (needsName(iface->role()) && iface->text(QAccessible::Name).trimmed().isEmpty() && labelOf(iface).isEmpty())
        *unnamed << QStringLiteral("%1 (role 0x%2)").arg(widgetPath(iface->object())).arg(int(iface->role()), 0, 16);
    for (int i = 0; i < iface->childCount(); ++i)
        collectUnnamed(iface->child(i), unnamed, depth + 1);
}

// The root itself is examined too, not just what lies below it.
QStringList unnamedControls(QWidget *root)
{
    QStringList unnamed;
    collectUnnamed(QAccessible::queryAccessibleInterface(root), &unnamed);
    return unnamed;
}

// Fails naming every control found without a name.
#define VERIFY_ALL_NAMED(unnamed)                                                                                      \
    do {                                                                                                               \
        const QStringList found = (unnamed);                                                                           \
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("without a name: ") + found.join(QStringLiteral(", "))));  \
    } while (false)

// A missing widget yields a readable text instead of a crash, so the comparison in the calling
// test fails and shows what was absent.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *iface = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<no widget>");
}

// The widgets Tab reaches inside root, in the order it reaches them, starting from the first.
QStringList tabOrder(QWidget *root)
{
    QStringList order;
    QWidget *w = root;
    // The focus chain is a ring, so the walk normally ends on coming back to root; the step limit
    // covers a chain that never does.
    for (int steps = 0; steps < 1000; ++steps) {
        w = w->nextInFocusChain();
        if (w == root)
            break;
        // The chain also holds widgets Tab passes over: those outside root, hidden or disabled
        // ones, and those whose focus policy lacks Tab.
        if (!root->isAncestorOf(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        // A widget that hands its focus on is reached through the widget it hands it to.
        if (w->focusProxy())
            continue;
        // Inner widgets without an object name are reported under their nearest named ancestor.
        // Neighbours that resolve to the same name are merged below, so a compound control appears
        // once.
        QWidget *named = w;
        while (named->objectName().isEmpty() && named->parentWidget() && named != root)
            named = named->parentWidget();
        if (order.isEmpty() || order.last() != named->objectName())
            order << named->objectName();
    }
    return order;
}

// Checks each expected name, by object name, inside root.
void compareNames(QWidget *root, const QList<QPair<QString, QString>> &expected)
{
    // A failed check returns from this helper alone: later entries are skipped and the test is
    // marked as failed, but the calling function goes on.
    for (const auto &entry : expected) {
        QWidget *widget = root->findChild<QWidget *>(entry.first);
        QVERIFY2(widget, qPrintable(entry.first + QStringLiteral(" missing")));
        QCOMPARE(accessibleName(widget), entry.second);
    }
}

Order paidOrder()
{
    Order order;
    // The two numbers differ on purpose of the check: the order page is expected to show
    // aliOrderId, "2024ALI0001", and not "O-1".
    order.orderId = QStringLiteral("O-1");
    order.aliOrderId = QStringLiteral("2024ALI0001");
    order.payStatus = 1;
    order.tel = QStringLiteral("13800138000");
    order.productId = QStringLiteral("449");
    order.versionItem.name = QStringLiteral("专业版 2024");
    order.versionItem.url = QStringLiteral("https://dl.example/pro.zip");
    order.cardamom = QStringLiteral("KEY-123");
    order.cardamonId = QStringLiteral("7");
    return order;
}

} // namespace

// Each page built against a scripted shop, then read through its accessible tree.
class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void activationPage_data();
    void activationPage();
    void payPage();
    void payPagePriceNameFollowsTheCoupon();
    void orderPage_data();
    void orderPage();
    void toolArea();
    void couponDialog();

private:
    void openPayPage();

    ScriptedServer server;
    SettingsStore settings;
    // PayPage receives a pointer to this record, so it has to outlive the page.
    ProductInfo product;
    // Declared last and therefore destroyed first, while the server, settings and product it may
    // use still exist.
    std::unique_ptr<QWidget> page;
};

void TestAccessibility::initTestCase()
{
    // Registration by name lets these records travel as arguments of queued signals between
    // threads.
    qRegisterMetaType<Order>("Order");
    qRegisterMetaType<AskOrder>("AskOrder");
    // The host must be set before the first URL is built; the comparison below confirms that the
    // client now resolves to the scripted server.
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    QCOMPARE(createUrl(QString()), server.baseUrl());
    server.setJson(versionListPath, twoVersions);
    server.setJson(orderPath, payOrder);
    // Status 0 reports the order as not yet paid, so the pay page has no payment to react to
    // during the checks.
    server.setJson(askOrderPath, R"({"effective":true,"status":0})");
    server.setBytes("/gift.png", std::string(), "image/png");
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13912345678"));

    remoteConfig.text1 = { QStringLiteral("正在等待支付"), 10, 20, 30 };
    remoteConfig.text2 = { QStringLiteral("支付后自动跳转"), 40, 50, 60 };
    // The $price$ mark is filled in by the page: with a price of 49.00 the test expects
    // "(原价49.00元)".
    remoteConfig.text3 = { QStringLiteral("(原价$price$元)"), 200, 30, 40 };
    remoteConfig.text4 = { QStringLiteral("点击下方复制下载链接"), 10, 20, 30 };
    // The order page test expects text5, text6, text10 and text11 again as names, so a change here
    // must be repeated there.
    remoteConfig.text5 = { QStringLiteral("下载链接"), 40, 50, 60 };
    remoteConfig.text6 = { QStringLiteral("点此复制下载链接"), 70, 80, 90 };
    remoteConfig.text7 = { QStringLiteral("页脚一"), 100, 110, 120 };
    remoteConfig.text8 = { QStringLiteral("页脚二"), 130, 140, 150 };
    remoteConfig.text9 = { QStringLiteral("您的卡密"), 160, 170, 180 };
    remoteConfig.text10 = { QStringLiteral("复制卡密"), 190, 200, 210 };
    remoteConfig.text11 = { QStringLiteral("保存到文件"), 220, 230, 240 };
}

// The page goes first, then running workers get up to 20 seconds to end, and then the events they
// posted are delivered. Toasts are dismissed last, because the activation test compares the full
// list of toast texts and would trip over leftovers.
void TestAccessibility::cleanup()
{
    page.reset();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    QCoreApplication::sendPostedEvents();
    dismissToasts();
}

void TestAccessibility::activationPage_data()
{
    QTest::addColumn<QByteArray>("versionList");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("toasts");
    QTest::newRow("two versions") << QByteArray(twoVersions) << 2 << QStringList();
    // An empty box has no entry to read: its label still names it.
    QTest::newRow("list failed") << QByteArray("{}") << 0 << QStringList({ "获取版本列表失败" });
}

void TestAccessibility::activationPage()
{
    QFETCH(QByteArray, versionList);
    QFETCH(int, count);
    QFETCH(QStringList, toasts);
    // The reply has to be in place before the page is built, since the test itself never asks for
    // the list.
    server.setJson(versionListPath, versionList.toStdString());
    server.clearRequests();
    page.reset(new Activation);
    auto *versions = page->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
    QVERIFY(versions);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    // An empty box already has zero entries at the start, so waiting for the count would prove
    // nothing in the failed case; the toast marks the end of that request instead. The count is
    // then checked for both rows.
    if (count > 0)
        QTRY_COMPARE_WITH_TIMEOUT(versions->count(), count, 5000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(toastTexts(), toasts, 5000);
    QCOMPARE(versions->count(), count);

    VERIFY_ALL_NAMED(unnamedControls(page.get()));
    // Windows and macOS read the name set on the box; Linux readers its label.
    QCOMPARE(versions->accessibleName(), QStringLiteral("选择版本"));
    // The label texts end in a full-width colon, while the names set on the widgets do not, so the
    // two sources can be told apart.
    QCOMPARE(labelOf(QAccessible::queryAccessibleInterface(versions)), QStringList({ "选择版本：" }));
    QCOMPARE(labelOf(QAccessible::queryAccessibleInterface(page->findChild<QWidget *>("phoneNumberLineEdit"))),
        QStringList({ "手机号码：" }));
    compareNames(page.get(),
        { { "phoneNumberLineEdit", "手机号码" }, { "activateButton", "立即激活" },
            { "activationProgressBar", "正在查询激活凭证" } });
    // The box's face is read on its own too.
    QCOMPARE(accessibleName(versions->lineEdit()), QStringLiteral("选择版本"));
    // The box is listed once even though it contains a line edit, which has its own name but must
    // not be a Tab stop of its own.
    QCOMPARE(tabOrder(page.get()), QStringList({ "versionListComboBox", "phoneNumberLineEdit", "activateButton" }));

    // The progress shown while the lookup runs is named as well.
    page->findChild<QWidget *>(QStringLiteral("progressBarFrame"))->show();
    // The walk skips invisible parts, so a second pass is needed after the frame has been shown.
    VERIFY_ALL_NAMED(unnamedControls(page.get()));
}

// Both pay page tests start here. It returns normally only when the QR code is on screen, so they
// may use imageShow and its label without checking them again.
void TestAccessibility::openPayPage()
{
    product = ProductInfo();
    product.id = QStringLiteral("449");
    product.payModel = QStringLiteral("1");
    product.coupon1 = 10;
    product.name = QStringLiteral("测试产品");
    product.serviceContent = QStringLiteral("一年内免费更新");
    product.installContent = QStringLiteral("下载后双击安装");
    // The first price, 49.00, is shown on opening; the second, 39.00, applies once the coupon of
    // 10 is taken.
    const VersionItem version = versionItem(QStringLiteral("v1"), QStringLiteral("Basic"), QStringLiteral("49.00"),
                                            QStringLiteral("39.00"), QStringLiteral("29.00"));
    page.reset(new PayPage(version, &product));
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    auto *imageShow = page->findChild<ImageShow *>(QStringLiteral("imageShow"));
    QVERIFY(imageShow);
    auto *picture = imageShow->findChild<QLabel *>();
    QVERIFY(picture);
    // The code appears some time after the window, so the test waits for a visible frame as well
    // as a picture in it. A visible but empty label would still be too early.
    QTRY_VERIFY_WITH_TIMEOUT(imageShow->isVisible() && !picture->pixmap(Qt::ReturnByValue).isNull(), 8000);
}

void TestAccessibility::payPage()
{
    openPayPage();
    // A failed check inside the helper just leaves the helper. Without this test the function
    // would go on with a page that may lack its picture.
    if (QTest::currentTestFailed())
        return;

    VERIFY_ALL_NAMED(unnamedControls(page.get()));
    auto *picture = page->findChild<ImageShow *>(QStringLiteral("imageShow"))->findChild<QLabel *>();
    QAccessibleInterface *qr = QAccessible::queryAccessibleInterface(picture);
    QCOMPARE(qr->role(), QAccessible::Graphic);
    QCOMPARE(qr->text(QAccessible::Name), QStringLiteral("付款二维码"));
    compareNames(page.get(),
        { { "alipayButton", "支付宝" }, { "wechatButton", "微信支付" }, { "returnButton", "返回重选" },
            { "priceFirst", "￥49.00元/永久激活" }, { "priceLast", "(原价49.00元)" }, { "alipayTagLabel", "支付宝" } });
    // The name is the amount itself, so what the amount means is carried by the description.
    QCOMPARE(QAccessible::queryAccessibleInterface(page->findChild<QWidget *>(QStringLiteral("priceFirst")))
                 ->text(QAccessible::Description),
        QStringLiteral("应付金额"));
    // The QR code has a name but is no Tab stop, as nothing can be operated on it.
    QCOMPARE(tabOrder(page.get()), QStringList({ "alipayButton", "wechatButton", "returnButton" }));
}

void TestAccessibility::payPagePriceNameFollowsTheCoupon()
{
    openPayPage();
    if (QTest::currentTestFailed())
        return;
    auto *payPage = static_cast<PayPage *>(page.get());
    auto *priceFirst = page->findChild<QLabel *>(QStringLiteral("priceFirst"));

    // The coupon offer is read like the pages, then taken.
    QStringList offerUnnamed;
    // These locals carry the findings out of the callback. Checking them there would leave the
    // callback early on failure, with the dialog still open.
    QString offerIcon;
    bool offered = false;
    // The timer has to be set before windowClose, which opens the modal offer and does not return
    // until it is answered. It fires inside the dialog's own event loop, reads the offer and
    // accepts it.
    QTimer::singleShot(0, this, [&] {
        auto *offer = qobject_cast<CouponDialog *>(QApplication::activeModalWidget());
        if (!offer)
            return;
        offered = true;
        offerUnnamed = unnamedControls(offer);
        offerIcon = accessibleName(offer->findChild<QWidget *>(QStringLiteral("couponDialogIconLabel")));
        offer->accept();
    });
    QCloseEvent close;
    payPage->windowClose(&close, 1);
    // If no coupon dialog was active when the timer fired, the flag is still false and the test
    // fails here.
    QVERIFY(offered);
    VERIFY_ALL_NAMED(offerUnnamed);
    QCOMPARE(offerIcon, product.name);

    // Taking the coupon moves the price from 49.00 to 39.00 after a delay, hence the wait; the
    // accessible name must change along with the text.
    QTRY_COMPARE_WITH_TIMEOUT(priceFirst->text(), QStringLiteral("￥39.00元/永久激活"), 8000);
    QCOMPARE(accessibleName(priceFirst), QStringLiteral("￥39.00元/永久激活"));
}

void TestAccessibility::orderPage_data()
{
    QTest::addColumn<QString>("cardamom"); // null: the shop sent no card key
    QTest::addColumn<QString>("cardamonId");
    QTest::addColumn<QString>("keyCell");
    QTest::addColumn<QStringList>("tabs");

    const QStringList withKey { "downLoadButton", "customBtn", "orderPageCopyCardamomBtn", "orderPageSaveCardamomBtn" };
    QTest::newRow("card key") << "KEY-123"
                              << "7"
                              << "KEY-123" << withKey;
    // A cardamonId of "-1" replaces the key by the sold-out text even though a key is present, and
    // the copy and save buttons remain.
    QTest::newRow("sold out") << "KEY-123"
                              << "-1"
                              << "卡密已售罄" << withKey;
    // A null key gives the download link layout, in which the two key buttons drop out of the Tab
    // order.
    QTest::newRow("download link") << QString() << "7"
                                   << "下载链接" << QStringList({ "downLoadButton", "customBtn" });
}

void TestAccessibility::orderPage()
{
    QFETCH(QString, cardamom);
    QFETCH(QString, cardamonId);
    QFETCH(QString, keyCell);
    QFETCH(QStringList, tabs);

    Order order = paidOrder();
    order.cardamom = cardamom;
    order.cardamonId = cardamonId;
    page.reset(new OrderPage(order, QStringLiteral("https://kf.example/chat")));
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));

    VERIFY_ALL_NAMED(unnamedControls(page.get()));
    compareNames(page.get(),
        { { "paySuccessIconLabel2", "支付成功" }, { "telLable", "手机号:13800138000" },
            { "orderLable", "订单号:2024ALI0001" }, { "orderProductNameLabel", "专业版 2024" },
            { "orderProductNameLabel_3", keyCell }, { "downLoadButton", "开始下载" }, { "customBtn", "联系客服" } });
    // The test tells the two layouts apart by null, not by empty, so the column must stay a
    // default-constructed QString for the last row.
    if (!cardamom.isNull()) {
        compareNames(
            page.get(), { { "orderPageCopyCardamomBtn", "复制卡密" }, { "orderPageSaveCardamomBtn", "保存到文件" } });
        QCOMPARE(
            QAccessible::queryAccessibleInterface(page->findChild<QWidget *>(QStringLiteral("orderProductNameLabel_3")))
                ->text(QAccessible::Description),
            QStringLiteral("卡密"));
    } else {
        // Without a key the cell offers the link for copying, under the text given as text6.
        compareNames(page.get(), { { "orderProductNameLabel_4", "点此复制下载链接" } });
    }
    QCOMPARE(tabOrder(page.get()), tabs);
}

void TestAccessibility::toolArea()
{
    auto *tools = new ToolArea;
    // The page pointer owns the widget from here on; the typed pointer serves the calls below.
    page.reset(tools);
    tools->enableCustomerService();
    // The server answers this address with no bytes, so the gift button's name cannot depend on a
    // picture having loaded.
    tools->setGiftImageUrl(server.baseUrl() + QStringLiteral("/gift.png"));
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));

    VERIFY_ALL_NAMED(unnamedControls(page.get()));
    compareNames(page.get(), { { "customService2", "查看赠品" }, { "customService", "联系客服" } });
    QCOMPARE(tabOrder(page.get()), QStringList({ "customService2", "customService" }));
}

void TestAccessibility::couponDialog()
{
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    auto *dialog = new CouponDialog(&icon, QStringLiteral("测试产品"), QStringLiteral("10"), nullptr);
    page.reset(dialog);
    dialog->setHeadline(QStringLiteral("恭喜您获得"));
    dialog->setPriceText(QStringLiteral("【10元优惠券】"));
    dialog->setQuestion(QStringLiteral("是否使用优惠券继续购买?"));
    // It is shown with show() and not run as a modal loop, so the test goes on and can read it
    // directly.
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));

    VERIFY_ALL_NAMED(unnamedControls(dialog));
    compareNames(dialog,
        { { "couponDialogIconLabel", "测试产品" }, { "couponDialogTitleLabel", "测试产品" },
            { "couponDialogPriceLabel", "【10元优惠券】" }, { "couponDialogCancelButton", "取消" },
            { "couponDialogOkButton", "确定" } });
    // Tab must reach cancel before confirm.
    QCOMPARE(tabOrder(dialog), QStringList({ "couponDialogCancelButton", "couponDialogOkButton" }));
}

// Widgets need a full QApplication, which this macro creates before running the tests.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
