/*
 * Shows the page for a paid order and checks its labels, its card-key and link modes, copying,
 * saving to a file, opening links and clearing the saved order. initTestCase() fills the global
 * remoteConfig and routes link schemes to a LinkCatcher; each case then builds its page with
 * openPage() and acts through click(). Results are read from the clipboard, the toasts,
 * links.opened and the disk. Saving opens a modal dialog inside the click, so a DialogAnswer must
 * be armed beforehand. cleanup() drops the page, the toasts and the recorded links.
 */
#include "orderpage.h"
#include "remoteconfig.h"
#include "toastwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Put on the clipboard before a click, so that copying nothing can be told from copying an empty
// text.
const QString untouched = QStringLiteral("剪贴板原有内容");
const QString copiedKey = QStringLiteral("复制成功，提示已复制，请激活您的产品吧。");
// The leading space is part of the expected text.
const QString soldOut = QStringLiteral(" 卡密售罄，请联系客服补货。");
const QString copiedLink
    = QStringLiteral("已将下载链接复制，请手动打开浏览器，粘贴链接到浏览器地址栏打开哦！【不是搜索栏哦】");
const QString copiedService
    = QStringLiteral("已将客服链接复制，请手动打开浏览器，粘贴链接到浏览器地址栏打开哦！【不是搜索栏哦】");
const QString cannotWrite = QStringLiteral("无法打开文件进行写入!");
const QString saved = QStringLiteral("保存成功!");

const QString serviceLink = QStringLiteral("https://kf.example/chat");
// The two download links have different hosts, so a compare shows which of them the page chose.
const QString firstLink = QStringLiteral("https://dl.example/pro.zip");
const QString secondLink = QStringLiteral("https://dl2.example/pro.zip");

// The starting point for the cases: a key is present and the id is an ordinary one, so the page
// opens in card-key mode. Cases change single fields from here.
Order paidOrder()
{
    Order order;
    order.orderId = QStringLiteral("O-1");
    // This is the number the page displays; orderId differs on purpose, so showing the wrong one
    // fails orderDetails().
    order.aliOrderId = QStringLiteral("2024ALI0001");
    order.payStatus = 1;
    order.tel = QStringLiteral("13800138000");
    order.productId = QStringLiteral("449");
    order.versionItem.name = QStringLiteral("专业版 2024");
    order.versionItem.url = firstLink;
    order.versionItem.url2 = secondLink;
    order.cardamom = QStringLiteral("KEY-123");
    order.cardamonId = QStringLiteral("7");
    return order;
}

// Toasts are windows of their own and not children of the page, so the whole application is
// searched. topLevelWidgets() promises no order, so the callers compare lists of at most one text.
QStringList toastTexts()
{
    QStringList texts;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!qobject_cast<ToastWindow *>(window))
            continue;
        if (auto *label = window->findChild<QLabel *>(QStringLiteral("ToastLabel")))
            texts << label->text();
    }
    return texts;
}

// The toasts shown so far, which are then taken away.
QStringList takeToasts()
{
    const QStringList texts = toastTexts();
    // The texts are read before the windows go. topLevelWidgets() returns a copy of the list, so
    // deleting during the loop does not upset it.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (qobject_cast<ToastWindow *>(window))
            delete window;
    }
    return texts;
}

QString clipboardText() { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }

// Empty when the label shows text in the colour, fully opaque, in every colour group.
QString mismatch(const QLabel *label, const QString &text, const QColor &colour)
{
    // Returns a reason instead of asserting: a failed QVERIFY would leave only this helper, while
    // the caller's QVERIFY2 ends the case and prints the text.
    if (!label)
        return QStringLiteral("label missing");
    if (label->text() != text)
        return QStringLiteral("text %1, expected %2").arg(label->text(), text);
    // A palette holds a separate colour per group, so a colour set for the active group alone
    // would change when the window loses focus. The compare includes alpha, and a QColor built
    // from three numbers is opaque.
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        const QColor shown = label->palette().color(group, QPalette::WindowText);
        if (shown != colour)
            return QStringLiteral("colour %1 in group %2, expected %3")
                .arg(shown.name(QColor::HexArgb))
                .arg(group)
                .arg(colour.name(QColor::HexArgb));
    }
    return QString();
}

// Stands in for the browser: records what the desktop was asked to open.
class LinkCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this slot by its name with a QUrl, so name and parameter must match
    // what initTestCase() registers.
    void open(const QUrl &url) { opened << url; }
};

// Answers the next modal dialog from the event loop: notes what it showed, then either types a
// path and accepts (confirming an overwrite) or cancels. A test that ends early takes the answer along.
struct DialogAnswer : QObject
{
    // ran tells whether the timer has fired. If it has and both fileDialog and otherModal are
    // still false, no dialog was open at that moment.
    bool ran = false;
    bool fileDialog = false;
    bool otherModal = false;
    QString title;
    QStringList nameFilters;
    QStringList proposal;

    void arm(const QString &path = QString())
    {
        // Must be called before the click. A modal dialog keeps the click from returning, and the
        // zero timer then fires in the dialog's own event loop. If no dialog opens, it fires in
        // the next loop the test runs.
        QTimer::singleShot(0, this, [this, path] {
            ran = true;
            QWidget *modal = QApplication::activeModalWidget();
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            if (!dialog) {
                // An unexpected dialog is noted and closed, because its loop would otherwise hold
                // the test forever.
                otherModal = modal != nullptr;
                if (modal)
                    modal->close();
                return;
            }
            fileDialog = true;
            title = dialog->windowTitle();
            nameFilters = dialog->nameFilters();
            // Read before a path is typed, since typing changes the selection.
            proposal = dialog->selectedFiles();
            // An empty path stands for cancelling.
            if (path.isEmpty()) {
                dialog->reject();
                return;
            }
            // fileNameEdit is the name field inside Qt's own file dialog, so this depends on the
            // dialog not being the platform's native one.
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
            // Accepting a name that exists asks whether to replace it; the customer says yes.
            QTimer::singleShot(0, this, [] {
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                    box->button(QMessageBox::Yes)->click();
            });
            // accept() does not return while the question about replacing is open, so the timer
            // that answers it had to be set first. If no question appears, that timer finds no
            // message box and does nothing. The cast is needed because accept() is protected in
            // QFileDialog; the call is virtual, so its override still runs.
            static_cast<QDialog *>(dialog)->accept(); // the Save button's slot
        });
    }
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened from passing for an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // The helper returns void because the test macros leave with a bare return. A failure marks
    // the case as failed, but the caller carries on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

} // namespace

class TestOrderPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void form();
    void orderDetails();
    void modes_data();
    void modes();
    void saveWritesNameLinkAndKey_data();
    void saveWritesNameLinkAndKey();
    void proposedNameStaysInHome_data();
    void proposedNameStaysInHome();
    void failedWriteKeepsEarlierFile_data();
    void failedWriteKeepsEarlierFile();
    void onlyWebLinksOpen_data();
    void onlyWebLinksOpen();
    void newCustomServiceLinkIsUsed();
    void sixthClickClearsSavedOrder();
    void toastFromWorkerThread();

private:
    // The page member owns the returned object; the pointer is good until the next openPage() or
    // cleanup().
    OrderPage *openPage(const Order &order, const QString &serviceUrl = serviceLink);
    void click(QWidget *widget);
    QPushButton *button(const char *name) const;

    std::unique_ptr<OrderPage> page;
    LinkCatcher links;
    // Used both to register and to unregister, so the two cannot drift apart. The entry c is there
    // because a path such as C:\Windows parses as a URL with the scheme c. A test link with a new
    // scheme needs an entry here.
    const QStringList caughtSchemes { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
        QStringLiteral("ftp"), QStringLiteral("javascript"), QStringLiteral("c"), QStringLiteral("smb") };
};

void TestOrderPage::initTestCase()
{
    // Every scheme a test link uses goes to the catcher: no browser or program ever starts.
    for (const QString &scheme : caughtSchemes)
        QDesktopServices::setUrlHandler(scheme, &links, "open");

    // Set before any page is built. Every entry has its own text and its own colour, so a label
    // that takes the wrong entry fails its check.
    remoteConfig.text4 = { QStringLiteral("点击下方复制下载链接"), 10, 20, 30 };
    // In card-key mode the cell shows the key instead of this text but keeps this colour, as
    // modes() checks.
    remoteConfig.text5 = { QStringLiteral("下载链接"), 40, 50, 60 };
    remoteConfig.text6 = { QStringLiteral("点此复制下载链接"), 70, 80, 90 };
    remoteConfig.text7 = { QStringLiteral("页脚一"), 100, 110, 120 };
    remoteConfig.text8 = { QStringLiteral("页脚二"), 130, 140, 150 };
    remoteConfig.text9 = { QStringLiteral("您的卡密"), 160, 170, 180 };
    remoteConfig.text10 = { QStringLiteral("复制卡密"), 190, 200, 210 };
    remoteConfig.text11 = { QStringLiteral("保存到文件"), 220, 230, 240 };
}

void TestOrderPage::cleanupTestCase()
{
    for (const QString &scheme : caughtSchemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

void TestOrderPage::cleanup()
{
    // The page goes before the toasts and links are cleared, so it cannot add to either
    // afterwards.
    page.reset();
    takeToasts();
    links.opened.clear();
}

OrderPage *TestOrderPage::openPage(const Order &order, const QString &serviceUrl)
{
    page.reset(new OrderPage(order, serviceUrl));
    page->resize(966, 699);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        qWarning("order page never exposed");
    return page.get();
}

void TestOrderPage::click(QWidget *widget)
{
    // A name that was not found gives null, which fails here instead of crashing. The failure
    // leaves only this helper, so the rest of the case still runs.
    QVERIFY(widget);
    QVERIFY(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton);
}

QPushButton *TestOrderPage::button(const char *name) const
{
    // Null when no such button exists; modes() uses this to prove that link mode creates no copy
    // or save button.
    return page->findChild<QPushButton *>(QLatin1String(name));
}

void TestOrderPage::form()
{
    openPage(paidOrder());
    QCOMPARE(page->objectName(), QStringLiteral("OrderPage"));
    // The names are matched letter by letter, including tablContentFrame as it is spelled, so a
    // renamed frame in the page must be renamed here too.
    const char *frames[] = { "OrderPagePanel", "paySuccessIconFrame", "horizontalFrame", "tableAreaFrame",
        "tableTitleFrame", "tableLeftTopFrame", "tableRightTopFrame", "tablContentFrame", "tableLeftBottomFrame",
        "tableRightBottomFrame", "tablContentFrame_2", "tableLeftBottomFrame_2", "tablContentFrame_3",
        "tableLeftBottomFrame_3", "tablContentFrame_4", "tableLeftBottomFrame_4", "loadingAreaFrame" };
    // The name is passed as the message, so a failure says which frame was not found.
    for (const char *name : frames)
        QVERIFY2(page->findChild<QFrame *>(QLatin1String(name)), name);

    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("paySuccessLabel"))->text(), QStringLiteral("支付成功"));
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("label_2"))->text(), QStringLiteral("订单商品"));
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("label_3"))->text(), QStringLiteral("操作"));
    const QLabel *banner = page->findChild<QLabel *>(QStringLiteral("paySuccessIconLabel2"));
    QVERIFY(banner);
    QCOMPARE(banner->pixmap(Qt::ReturnByValue).size(), QSize(48, 48));

    QCOMPARE(button("downLoadButton")->text(), QStringLiteral("开始下载"));
    QCOMPARE(button("customBtn")->text(), QStringLiteral("联系客服"));
    for (const char *name : { "downLoadButton", "customBtn" }) {
        QCOMPARE(button(name)->minimumHeight(), 35);
        QCOMPARE(button(name)->maximumWidth(), 120);
    }
}

void TestOrderPage::orderDetails()
{
    openPage(paidOrder());
    const auto *tel = page->findChild<QLabel *>(QStringLiteral("telLable"));
    const auto *number = page->findChild<QLabel *>(QStringLiteral("orderLable"));
    QCOMPARE(tel->text(), QStringLiteral("手机号:13800138000"));
    QCOMPARE(number->text(), QStringLiteral("订单号:2024ALI0001"));
    // The flags must match exactly: the text can be selected with the mouse, and nothing else,
    // such as keyboard selection or links, is switched on.
    QCOMPARE(tel->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
    QCOMPARE(number->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("orderProductNameLabel"))->text(), QStringLiteral("专业版 2024"));

    // The footer: two labels from the configuration, then the stretch.
    QLayout *footer = page->findChild<QFrame *>(QStringLiteral("loadingAreaFrame"))->layout();
    QVERIFY(footer);
    QCOMPARE(footer->count(), 3);
    auto *first = qobject_cast<QLabel *>(footer->itemAt(0)->widget());
    auto *second = qobject_cast<QLabel *>(footer->itemAt(1)->widget());
    QString wrong = mismatch(first, QStringLiteral("页脚一"), QColor(100, 110, 120));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    wrong = mismatch(second, QStringLiteral("页脚二"), QColor(130, 140, 150));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// Card-key mode needs a key that is not null and an id other than -2; with id -1 it counts as sold
// out. Everything else is link mode, where url2 is used only for id -2 and only if present,
// otherwise url. A click on the cell copies the service link only when no key was sent.
void TestOrderPage::modes_data()
{
    QTest::addColumn<bool>("keySent");
    QTest::addColumn<QString>("cardamom");
    QTest::addColumn<QString>("cardamonId");
    QTest::addColumn<QString>("url2");
    QTest::addColumn<bool>("cardKeyMode");
    QTest::addColumn<bool>("isSoldOut");
    QTest::addColumn<QString>("keyCell"); // what the card-key cell shows (card-key mode)
    QTest::addColumn<QString>("copyGives"); // clipboard after the copy button (card-key mode)
    QTest::addColumn<QString>("linkGives"); // clipboard after the link label (link mode)
    QTest::addColumn<QString>("cellGives"); // clipboard after a click on the card-key cell

    const QString key = QStringLiteral("KEY-123");
    const QString none;
    const QString soldOutKey = QStringLiteral("卡密已售罄");
    // clang-format off
    //                                           sent   cardamom     id                    url2        card   sold   cell         copy       link        cell click
    QTest::newRow("key, ordinary id")        << true  << key    << QStringLiteral("7")  << secondLink << true  << false << key       << key      << none       << untouched;
    // The key is there but must neither be shown nor copied, so the clipboard keeps its old text.
    QTest::newRow("key, sold out")           << true  << key    << QStringLiteral("-1") << secondLink << true  << true  << soldOutKey << untouched << none      << untouched;
    // An empty key that is not null still counts as sent: copying it replaces the clipboard with
    // an empty text, unlike the sold-out row below.
    QTest::newRow("empty key, ordinary id")  << true  << QString("") << QStringLiteral("7") << none  << true  << false << QString("") << QString("") << none  << untouched;
    QTest::newRow("empty key, sold out")     << true  << QString("") << QStringLiteral("-1") << none << true  << true  << soldOutKey << untouched << none      << untouched;
    QTest::newRow("key, -2, second link")    << true  << key    << QStringLiteral("-2") << secondLink << false << false << none      << none     << secondLink << untouched;
    // Without a second link, id -2 falls back to the first one.
    QTest::newRow("key, -2, no second link") << true  << key    << QStringLiteral("-2") << none       << false << false << none      << none     << firstLink  << untouched;
    QTest::newRow("empty key, -2")           << true  << QString("") << QStringLiteral("-2") << secondLink << false << false << none << none     << secondLink << untouched;
    // The second link is present but ignored, because only id -2 selects it.
    QTest::newRow("no key, ordinary id")     << false << none   << QStringLiteral("7")  << secondLink << false << false << none      << none     << firstLink  << serviceLink;
    // Without a key, id -1 does not mean sold out, and the page behaves as for an ordinary id.
    QTest::newRow("no key, -1")              << false << none   << QStringLiteral("-1") << secondLink << false << false << none      << none     << firstLink  << serviceLink;
    QTest::newRow("no key, -2, second link") << false << none   << QStringLiteral("-2") << secondLink << false << false << none      << none     << secondLink << serviceLink;
    QTest::newRow("no key, -2, no second link") << false << none << QStringLiteral("-2") << none      << false << false << none      << none     << firstLink  << serviceLink;
    // clang-format on
}

void TestOrderPage::modes()
{
    QFETCH(bool, keySent);
    QFETCH(QString, cardamom);
    QFETCH(QString, cardamonId);
    QFETCH(QString, url2);
    QFETCH(bool, cardKeyMode);
    QFETCH(bool, isSoldOut);
    QFETCH(QString, keyCell);
    QFETCH(QString, copyGives);
    QFETCH(QString, linkGives);
    QFETCH(QString, cellGives);

    Order order = paidOrder();
    // The page treats a null key and an empty key differently, so keySent decides which of them it
    // gets, and an empty text from the table is kept from turning into null.
    order.cardamom = keySent ? (cardamom.isNull() ? QStringLiteral("") : cardamom) : QString();
    QCOMPARE(order.cardamom.isNull(), !keySent);
    order.cardamonId = cardamonId;
    order.versionItem.url2 = url2;
    openPage(order);

    auto *tip = page->findChild<QLabel *>(QStringLiteral("tip_copy_label"));
    auto *cell = page->findChild<QLabel *>(QStringLiteral("orderProductNameLabel_3"));
    auto *linkLabel = page->findChild<QLabel *>(QStringLiteral("orderProductNameLabel_4"));
    QPushButton *copy = button("orderPageCopyCardamomBtn");
    QPushButton *save = button("orderPageSaveCardamomBtn");

    if (cardKeyMode) {
        QString wrong = mismatch(tip, QStringLiteral("您的卡密"), QColor(160, 170, 180));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        wrong = mismatch(cell, keyCell, QColor(40, 50, 60));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(cell->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
        // The link label must not exist at all in this mode; being hidden would not be enough.
        QVERIFY(!linkLabel);
        QVERIFY(copy && save);
        QCOMPARE(copy->text(), QStringLiteral("复制卡密"));
        QCOMPARE(save->text(), QStringLiteral("保存到文件"));
        QCOMPARE(copy->minimumWidth(), 80);
        QCOMPARE(save->minimumWidth(), 80);

        QGuiApplication::clipboard()->setText(untouched);
        click(copy);
        QCOMPARE(clipboardText(), copyGives);
        QCOMPARE(takeToasts(), QStringList { isSoldOut ? soldOut : copiedKey });

        // No dialog is expected here, yet an answer is armed: if one opened, the click would never
        // return. The wait lets the timer run and report that it found nothing.
        if (isSoldOut) {
            DialogAnswer answer;
            answer.arm();
            click(save);
            QTRY_VERIFY(answer.ran);
            QVERIFY2(!answer.fileDialog && !answer.otherModal, "a sold-out order opened a dialog");
            QCOMPARE(takeToasts(), QStringList { soldOut });
        }
    } else {
        QString wrong = mismatch(tip, QStringLiteral("点击下方复制下载链接"), QColor(10, 20, 30));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        wrong = mismatch(cell, QStringLiteral("下载链接"), QColor(40, 50, 60));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // 75 is QFont::Bold on the scale from 0 to 99.
        QCOMPARE(cell->font().weight(), 75);
        QVERIFY(!copy && !save);
        wrong = mismatch(linkLabel, QStringLiteral("点此复制下载链接"), QColor(70, 80, 90));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(linkLabel->cursor().shape(), Qt::OpenHandCursor);
        QCOMPARE(linkLabel->parentWidget()->objectName(), QStringLiteral("tableLeftBottomFrame_4"));

        QGuiApplication::clipboard()->setText(untouched);
        click(linkLabel);
        QCOMPARE(clipboardText(), linkGives);
        QCOMPARE(takeToasts(), QStringList { copiedLink });
    }

    // The copy or link click above has changed the clipboard, so it is reset before the cell is
    // tried.
    QGuiApplication::clipboard()->setText(untouched);
    click(cell);
    QCOMPARE(clipboardText(), cellGives);
    // A toast is due exactly when something was copied; rows that leave the clipboard alone must
    // also stay silent.
    QCOMPARE(takeToasts(), cellGives == untouched ? QStringList() : QStringList { copiedService });
    QVERIFY(links.opened.isEmpty());
}

// The expected file is the name, fixed bytes, the link, a newline and the key, with no newline at
// the end. The bytes are written as escapes so that the encoding is pinned and does not depend on
// how this source is read.
void TestOrderPage::saveWritesNameLinkAndKey_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("earlier"); // file already at the path, if any
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("new file") << QStringLiteral("专业版 2024") << firstLink << QStringLiteral("KEY-123") << QByteArray()
                              << QByteArray("\xe4\xb8\x93\xe4\xb8\x9a\xe7\x89\x88 2024"
                                            "\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5"
                                            "https://dl.example/pro.zip\nKEY-123");
    // The old file has 4096 bytes, far more than the new text, so a tail left behind would show.
    // The literal is split before a and b because both are hex digits and would be read as part of
    // the escape before them.
    QTest::newRow("longer file replaced")
        << QStringLiteral("Basic") << QStringLiteral("http://dl.example/b.zip") << QStringLiteral("账号a 密码b")
        << QByteArray(4096, 'x')
        << QByteArray("Basic\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5http://dl.example/b.zip\n"
                      "\xe8\xb4\xa6\xe5\x8f\xb7"
                      "a \xe5\xaf\x86\xe7\xa0\x81"
                      "b");
    // With an empty key the file still gets its newline and simply ends there.
    QTest::newRow("empty key") << QStringLiteral("Basic") << QStringLiteral("http://dl.example/b.zip") << QString("")
                               << QByteArray()
                               << QByteArray("Basic\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5"
                                             "http://dl.example/b.zip\n");
}

void TestOrderPage::saveWritesNameLinkAndKey()
{
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(QByteArray, earlier);
    QFETCH(QByteArray, expected);
#ifdef Q_OS_WIN
    // The file is written in text mode, which turns each newline into CR LF on Windows, while
    // readAll() returns the raw bytes.
    expected.replace("\n", "\r\n");
#endif

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("卡密.txt"));
    // Null means that no file exists beforehand, which is a different case from an empty file.
    if (!earlier.isNull())
        writeFile(path, earlier);

    Order order = paidOrder();
    order.versionItem.name = name;
    order.versionItem.url = url;
    order.cardamom = key;
    openPage(order);

    DialogAnswer answer;
    // Armed before the click, which returns only after the dialog has been answered and the file
    // written.
    answer.arm(path);
    click(button("orderPageSaveCardamomBtn"));
    QTRY_VERIFY(answer.ran);
    QVERIFY(answer.fileDialog);
    QCOMPARE(answer.title, QStringLiteral("保存卡密"));
    QCOMPARE(
        answer.nameFilters, (QStringList { QStringLiteral("文本文件 (*.txt)"), QStringLiteral("所有文件 (*.*)") }));

    QCOMPARE(readAll(path), expected);
    QCOMPARE(takeToasts(), QStringList { saved });
    // Hidden files are listed too, so a temporary file left over from saving would be found.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("卡密.txt") });
}

void TestOrderPage::proposedNameStaysInHome_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fileName");

    const QString suffix = QStringLiteral("下载地址+卡密账号.txt");
    QTest::newRow("plain") << QStringLiteral("专业版 2024") << QStringLiteral("专业版 2024") + suffix;
    // Each pair of dots and each slash becomes one underscore: ../../ gives four, the single dot
    // of .config stays, and the two later slashes give one each.
    QTest::newRow("parent folders") << QStringLiteral("../../.config/autostart/x")
                                    << QStringLiteral("____.config_autostart_x") + suffix;
    QTest::newRow("backslashes") << QStringLiteral("..\\..\\Windows\\x") << QStringLiteral("____Windows_x") + suffix;
    QTest::newRow("absolute path") << QStringLiteral("/etc/passwd") << QStringLiteral("_etc_passwd") + suffix;
    QTest::newRow("drive") << QStringLiteral("C:\\x") << QStringLiteral("C__x") + suffix;
    QTest::newRow("forbidden by Windows")
        << QStringLiteral("a<b>c:d\"e|f?g*h") << QStringLiteral("a_b_c_d_e_f_g_h") + suffix;
    // The tab, the newline, 0x7f and 0 become one underscore each; the last two stand side by side
    // and give the double one before d.
    QTest::newRow("control characters") << QStringLiteral("a\tb\nc") + QChar(0x7f) + QChar(0x0) + QStringLiteral("d")
                                        << QStringLiteral("a_b_c__d") + suffix;
    // Pairs are replaced from the left: the first two of the three dots become one underscore and
    // the third stays.
    QTest::newRow("dots") << QStringLiteral("v1...2") << QStringLiteral("v1_.2") + suffix;
}

void TestOrderPage::proposedNameStaysInHome()
{
    QFETCH(QString, name);
    QFETCH(QString, fileName);

    Order order = paidOrder();
    order.versionItem.name = name;
    openPage(order);

    DialogAnswer answer;
    // Cancelling keeps the test from writing into the real home folder; the proposal has been
    // recorded by then.
    answer.arm(); // cancels
    click(button("orderPageSaveCardamomBtn"));
    QTRY_VERIFY(answer.ran);
    QVERIFY(answer.fileDialog);
    // The proposed path must be the home folder, one slash and the changed name, so no part of a
    // product name can lead to another folder.
    QCOMPARE(answer.proposal, QStringList { QDir::homePath() + QLatin1Char('/') + fileName });
    // Cancelling says nothing.
    QCOMPARE(takeToasts(), QStringList());
}

void TestOrderPage::failedWriteKeepsEarlierFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("missing folder") << QStringLiteral("missing");
    QTest::newRow("read-only folder") << QStringLiteral("read-only");
    QTest::newRow("disk refuses the bytes") << QStringLiteral("refused");
}

void TestOrderPage::failedWriteKeepsEarlierFile()
{
    QFETCH(QString, how);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray earlier("earlier key file\n");
    QString path = folder.filePath(QStringLiteral("卡密.txt"));
    if (how == QLatin1String("missing")) {
        // The folder gone is never created, so this row has no earlier file and later checks only
        // that none appeared.
        path = folder.filePath(QStringLiteral("gone/卡密.txt"));
    } else {
        writeFile(path, earlier);
    }

    // Built before permissions and limits change, so that creating the page does not run under
    // them.
    openPage(paidOrder());

#ifdef Q_OS_UNIX
    // Read before anything is changed, because undo restores exactly this value.
    struct rlimit savedLimit;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
    // Undone as soon as the save is over, and in any case when the test ends.
    const auto undo = [&] {
        // Runs twice, by the explicit call and by the guard, with the same result. Restoring the
        // write permission also lets QTemporaryDir remove the folder, since the guard is declared
        // after it and so is destroyed first.
        setrlimit(RLIMIT_FSIZE, &savedLimit);
        std::signal(SIGXFSZ, SIG_DFL);
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    const auto undoAtEnd = qScopeGuard(undo);
    if (how == QLatin1String("read-only")) {
        // Root ignores the permission bits, so the write would succeed and the row would test
        // nothing.
        if (geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner));
    } else if (how == QLatin1String("refused")) {
        // Every byte written to a file from now on fails, the way a full disk fails.
        std::signal(SIGXFSZ, SIG_IGN);
        // By default SIGXFSZ ends the process; once it is ignored, the write just returns an
        // error. Only the soft limit drops to 0, because a process without privileges could not
        // raise a lowered hard limit again.
        struct rlimit none = savedLimit;
        none.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &none), 0);
    }
#else
    if (how != QLatin1String("missing"))
        QSKIP("needs POSIX permissions and limits");
#endif

    DialogAnswer answer;
    answer.arm(path);
    click(button("orderPageSaveCardamomBtn"));
    QTRY_VERIFY(answer.ran);
#ifdef Q_OS_UNIX
    // Lifted before the checks, so that nothing else the test writes to a file fails as well.
    undo();
#endif

    QVERIFY(answer.fileDialog);
    QCOMPARE(takeToasts(), QStringList { cannotWrite });
    if (how == QLatin1String("missing")) {
        QVERIFY(!QFile::exists(path));
    } else {
        // The old content must survive byte for byte, so the page may not empty the target before
        // the new data is written.
        QCOMPARE(readAll(path), earlier);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("卡密.txt") });
    }
}

void TestOrderPage::onlyWebLinksOpen_data()
{
    QTest::addColumn<QString>("download");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QList<QUrl>>("opened"); // download button first, then the service button

    QTest::newRow("http and https") << QStringLiteral("http://dl.example/a.zip") << serviceLink
                                    << QList<QUrl> { QUrl("http://dl.example/a.zip"), QUrl(serviceLink) };
    // The space is encoded as %20 and the scheme becomes lower case, so the scheme has to be
    // judged on the parsed URL and not on the raw text.
    QTest::newRow("tolerant parsing") << QStringLiteral("https://dl.example/a b.zip")
                                      << QStringLiteral("HTTPS://kf.example/x")
                                      << QList<QUrl> { QUrl("https://dl.example/a%20b.zip"),
                                             QUrl("https://kf.example/x") };
    QTest::newRow("local files") << QStringLiteral("file:///C:/Windows/System32/calc.exe")
                                 << QStringLiteral("file:///etc/passwd") << QList<QUrl> {};
    QTest::newRow("other schemes") << QStringLiteral("ftp://dl.example/a.zip") << QStringLiteral("javascript:alert(1)")
                                   << QList<QUrl> {};
    QTest::newRow("windows paths") << QStringLiteral("C:\\Windows\\notepad.exe")
                                   << QStringLiteral("\\\\server\\share\\run.exe") << QList<QUrl> {};
    // The two links are judged separately: a refused download link does not block the service
    // link.
    QTest::newRow("web link beside a file link")
        << QStringLiteral("smb://server/share/run.exe") << serviceLink << QList<QUrl> { QUrl(serviceLink) };
    QTest::newRow("empty") << QString() << QString() << QList<QUrl> {};
}

void TestOrderPage::onlyWebLinksOpen()
{
    QFETCH(QString, download);
    QFETCH(QString, service);
    QFETCH(QList<QUrl>, opened);

    Order order = paidOrder();
    order.versionItem.url = download;
    openPage(order, service);

    click(button("downLoadButton"));
    click(button("customBtn"));
    QCOMPARE(links.opened, opened);
    // A refused link is ignored silently, without a toast.
    QCOMPARE(takeToasts(), QStringList());
}

void TestOrderPage::newCustomServiceLinkIsUsed()
{
    Order order = paidOrder();
    // A null key puts the page into link mode, where a click on the cell copies the service link;
    // with a key that click would copy nothing.
    order.cardamom = QString();
    openPage(order, QStringLiteral("https://old.example/kf"));
    // Called after the page is built, so the button and the cell must both look up the link at the
    // click and not keep the one from the constructor.
    page->setCustomServiceUrl(QStringLiteral("https://new.example/kf"));

    click(button("customBtn"));
    QCOMPARE(links.opened, QList<QUrl> { QUrl("https://new.example/kf") });

    QGuiApplication::clipboard()->setText(untouched);
    click(page->findChild<QLabel *>(QStringLiteral("orderProductNameLabel_3")));
    QCOMPARE(clipboardText(), QStringLiteral("https://new.example/kf"));
}

void TestOrderPage::sixthClickClearsSavedOrder()
{
    // Entries are named orderId plus the product id. The one for 450 belongs to another product
    // and must survive, while the order under test has product 449.
    QSettings store(QStringLiteral("quillmere"), QStringLiteral("quillmere"));
    store.setValue(QStringLiteral("orderId449"), QStringLiteral("O-1"));
    store.setValue(QStringLiteral("orderId450"), QStringLiteral("O-9"));
    store.sync();

    openPage(paidOrder());
    auto *name = page->findChild<QLabel *>(QStringLiteral("orderProductNameLabel"));

    // The second round proves that the count starts again after clearing: clicks 7 to 11 overall
    // must do nothing, and the twelfth clears.
    for (int round = 1; round <= 2; ++round) {
        for (int i = 1; i <= 5; ++i)
            click(name);
        store.sync();
        QVERIFY2(store.contains(QStringLiteral("orderId449")), "cleared before the sixth click");
        QCOMPARE(takeToasts(), QStringList());

        click(name);
        // sync() also picks up changes made through other QSettings objects, here the removal done
        // by the page.
        store.sync();
        QVERIFY2(!store.contains(QStringLiteral("orderId449")), qPrintable(QStringLiteral("round %1").arg(round)));
        QCOMPARE(takeToasts(), QStringList { QStringLiteral("缓存清理完成") });
        // The next round starts from a saved order again, as after the next paid order.
        store.setValue(QStringLiteral("orderId449"), QStringLiteral("O-2"));
        store.sync();
    }
    QCOMPARE(store.value(QStringLiteral("orderId450")).toString(), QStringLiteral("O-9"));
    // The store outlives the process, so the entries made by this case are taken out again.
    store.remove(QStringLiteral("orderId449"));
    store.remove(QStringLiteral("orderId450"));
}

void TestOrderPage::toastFromWorkerThread()
{
    openPage(paidOrder());
    // The worker gets a plain copy of the pointer and does not touch the page member; wait() below
    // ends it before the page can go.
    OrderPage *receiver = page.get();
    std::unique_ptr<QThread> worker(
        QThread::create([receiver] { ToastWindow::toast(receiver, QStringLiteral("来自后台")); }));
    worker->start();
    QVERIFY(worker->wait(5000));
    // toastTexts() is used because QTRY_COMPARE evaluates its argument repeatedly, and
    // takeToasts() would delete the toast on the first look.
    QTRY_COMPARE(toastTexts(), QStringList { QStringLiteral("来自后台") });
}

QTEST_MAIN(TestOrderPage)
#include "tst_orderpage.moc"
