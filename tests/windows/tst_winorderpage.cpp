// Saving the card key on Windows: into a folder and file whose names hold Chinese characters and
// spaces, as two lines of UTF-8 with a CR LF between them; and the file name the save dialog proposes
// is one Windows accepts whatever the product's name holds. Files are looked at through the wide
// Win32 calls, not through Qt, so a name mangled on its way to the file system shows.
#include "orderpage.h"
#include "remoteconfig.h"
#include "toastfinder.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <windows.h>

namespace {

Order paidOrder()
{
    Order order;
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

// The toasts shown so far, which are then taken away.
QStringList takeToasts()
{
    const QStringList texts = toastTexts();
    dismissToasts();
    return texts;
}

std::wstring wide(const QString &text) { return text.toStdWString(); }

// The names of the files in a folder, as Windows lists them.
QStringList filesIn(const QString &nativeFolder)
{
    QStringList names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(wide(nativeFolder + QStringLiteral("\\*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names << QString::fromWCharArray(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    names.sort();
    return names;
}

QByteArray readFile(const QString &nativePath)
{
    const HANDLE file = CreateFileW(wide(nativePath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QByteArray("<unreadable>");
    QByteArray bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, int(got));
    CloseHandle(file);
    return bytes;
}

// Answers the save dialog once it is up: notes the proposed path, then accepts it as it is or after
// typing another path (saying yes to replacing a file).
struct DialogAnswer : QObject
{
    bool ran = false;
    QString proposal;

    void arm(const QString &typed = QString())
    {
        QTimer::singleShot(0, this, [this, typed] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog) {
                arm(typed); // not up yet
                return;
            }
            ran = true;
            proposal = dialog->selectedFiles().value(0);
            if (!typed.isEmpty())
                dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(typed);
            QTimer::singleShot(0, this, [] {
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                    box->button(QMessageBox::Yes)->click();
            });
            static_cast<QDialog *>(dialog)->accept();
        });
    }
};

} // namespace

class TestWinOrderPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void savesIntoChineseFolder_data();
    void savesIntoChineseFolder();
    void proposedNameIsAcceptedByWindows_data();
    void proposedNameIsAcceptedByWindows();

private:
    void openPage(const Order &order);
    void save();

    std::unique_ptr<OrderPage> page;
};

void TestWinOrderPage::initTestCase()
{
    remoteConfig.text10 = { QStringLiteral("复制卡密"), 0, 0, 0 };
    remoteConfig.text11 = { QStringLiteral("保存到文件"), 0, 0, 0 };
}

void TestWinOrderPage::cleanup()
{
    page.reset();
    takeToasts();
}

void TestWinOrderPage::openPage(const Order &order)
{
    page.reset(new OrderPage(order, QStringLiteral("https://kf.example/chat")));
    page->resize(966, 699);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
}

void TestWinOrderPage::save()
{
    auto *button = page->findChild<QPushButton *>(QStringLiteral("orderPageSaveCardamomBtn"));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestWinOrderPage::savesIntoChineseFolder_data()
{
    QTest::addColumn<QString>("folder"); // in the home folder
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("Chinese name and key")
        << QStringLiteral("卡密 文件") << QStringLiteral("下载 卡密.txt") << QStringLiteral("专业版 2024")
        << QStringLiteral("账号a 密码b")
        << QByteArray("\xe4\xb8\x93\xe4\xb8\x9a\xe7\x89\x88 2024"
                      "\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5"
                      "https://dl.example/pro.zip\r\n"
                      "\xe8\xb4\xa6\xe5\x8f\xb7"
                      "a \xe5\xaf\x86\xe7\xa0\x81"
                      "b");
    QTest::newRow("plain name in nested Chinese folders")
        << QStringLiteral("用户 数据\\卡密 文件") << QStringLiteral("key.txt") << QStringLiteral("Basic")
        << QStringLiteral("KEY-123")
        << QByteArray("Basic\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5https://dl.example/pro.zip\r\nKEY-123");
}

void TestWinOrderPage::savesIntoChineseFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, fileName);
    QFETCH(QString, name);
    QFETCH(QString, key);
    QFETCH(QByteArray, expected);

    const QString home = QDir::toNativeSeparators(QDir::homePath());
    const QString nativeFolder = home + QLatin1Char('\\') + folder;
    QVERIFY(QDir().mkpath(QDir::fromNativeSeparators(nativeFolder)));
    const QString nativePath = nativeFolder + QLatin1Char('\\') + fileName;
    DeleteFileW(wide(nativePath).c_str());

    Order order = paidOrder();
    order.versionItem.name = name;
    order.cardamom = key;
    openPage(order);
    DialogAnswer answer;
    answer.arm(nativePath); // typed as a Windows user would
    save();
    QTRY_VERIFY(answer.ran);

    QCOMPARE(takeToasts(), QStringList { QStringLiteral("保存成功!") });
    QCOMPARE(filesIn(nativeFolder), QStringList { fileName });
    QCOMPARE(readFile(nativePath), expected);
    QVERIFY(DeleteFileW(wide(nativePath).c_str()));
}

void TestWinOrderPage::proposedNameIsAcceptedByWindows_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fileName"); // proposed in the home folder

    const QString suffix = QStringLiteral("下载地址+卡密账号.txt");
    QTest::newRow("plain") << QStringLiteral("专业版 2024") << QStringLiteral("专业版 2024") + suffix;
    QTest::newRow("every forbidden character")
        << QStringLiteral("a<b>c:d\"e|f?g*h/i\\j") << QStringLiteral("a_b_c_d_e_f_g_h_i_j") + suffix;
    QTest::newRow("Chinese with forbidden characters")
        << QStringLiteral("版本: \"旗舰\" <64位>?") << QStringLiteral("版本_ _旗舰_ _64位__") + suffix;
    QTest::newRow("path-like") << QStringLiteral("专业版/企业版\\2024") << QStringLiteral("专业版_企业版_2024") + suffix;
    QTest::newRow("control characters") << QStringLiteral("tab\tname\r\n") << QStringLiteral("tab_name__") + suffix;
}

void TestWinOrderPage::proposedNameIsAcceptedByWindows()
{
    QFETCH(QString, name);
    QFETCH(QString, fileName);

    const QString home = QDir::toNativeSeparators(QDir::homePath());
    const QStringList before = filesIn(home);

    Order order = paidOrder();
    order.versionItem.name = name;
    openPage(order);
    DialogAnswer answer;
    answer.arm(); // the customer takes the proposal
    save();
    QTRY_VERIFY(answer.ran);

    const QString proposedName = answer.proposal.mid(QDir::homePath().size() + 1);
    for (const QChar c : QStringLiteral("<>:\"/\\|?*"))
        QVERIFY2(!proposedName.contains(c), qPrintable(answer.proposal));
    QCOMPARE(answer.proposal, QDir::homePath() + QLatin1Char('/') + fileName);
    QCOMPARE(takeToasts(), QStringList { QStringLiteral("保存成功!") });
    QStringList after = filesIn(home);
    for (const QString &earlier : before)
        after.removeOne(earlier);
    QCOMPARE(after, QStringList { fileName });
    const QString nativePath = home + QLatin1Char('\\') + fileName;
    QVERIFY(readFile(nativePath).endsWith("\r\nKEY-123"));
    QVERIFY(DeleteFileW(wide(nativePath).c_str()));
}

int main(int argc, char *argv[])
{
    // The Qt file dialog rather than the system's, so the test can answer it.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestWinOrderPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_winorderpage.moc"
