// The settings store on Windows: the per-user registry key of the organisation and application
// "quillmere", text values under the keys "current_input_phone" and "orderId" + product id, read back
// by the next start of the program. The registry is looked at with Windows' own reg.exe, and the
// next start is this program run again with --print.
#include "settingsstore.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cstdio>

namespace {

const QString registryKey = QStringLiteral("HKCU\\Software\\quillmere\\quillmere");

struct Run
{
    int exitCode = -1;
    QString out;
};

Run run(const QString &program, const QStringList &arguments)
{
    Run result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit) {
        qWarning() << program << "did not run:" << process.errorString();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    return result;
}

Run reg(const QStringList &arguments) { return run(QStringLiteral("reg.exe"), arguments); }

// What a fresh start of the program reads: "phone" or "order <product id>".
Run nextStart(const QStringList &what)
{
    return run(QCoreApplication::applicationFilePath(), QStringList { QStringLiteral("--print") } + what);
}

// The value's line in reg.exe's listing of the key: "    <name>    REG_SZ    <value>".
QString regValueLine(const QString &listing, const QString &name)
{
    const QRegularExpression line(QStringLiteral("^\\s+(%1)\\s+(\\S+)\\s+(.*?)\\s*$")
                                      .arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = line.match(listing);
    if (!match.hasMatch())
        return QString();
    return match.captured(1) + QLatin1Char('|') + match.captured(2) + QLatin1Char('|') + match.captured(3);
}

} // namespace

class TestWinSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void writtenToRegistryAndReadAtNextStart_data();
    void writtenToRegistryAndReadAtNextStart();
    void readsWhatTheRegistryHolds_data();
    void readsWhatTheRegistryHolds();
    void productsKeepTheirOwnOrders();
    void removedOrderLeavesPhone();
};

void TestWinSettings::init()
{
    // Each case starts from no store at all; a missing key is not an error here.
    reg({ QStringLiteral("delete"), registryKey, QStringLiteral("/f") });
}

void TestWinSettings::cleanupTestCase() { init(); }

void TestWinSettings::writtenToRegistryAndReadAtNextStart_data()
{
    QTest::addColumn<QString>("productId"); // empty: the phone number
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("registryName");
    QTest::addColumn<QStringList>("nextStartAsks");

    QTest::newRow("phone") << QString() << QStringLiteral("13800138000") << QStringLiteral("current_input_phone")
                           << QStringList { QStringLiteral("phone") };
    QTest::newRow("order of 449") << QStringLiteral("449") << QStringLiteral("O-20240101-7")
                                  << QStringLiteral("orderId449")
                                  << QStringList { QStringLiteral("order"), QStringLiteral("449") };
}

void TestWinSettings::writtenToRegistryAndReadAtNextStart()
{
    QFETCH(QString, productId);
    QFETCH(QString, value);
    QFETCH(QString, registryName);
    QFETCH(QStringList, nextStartAsks);

    {
        SettingsStore store;
        store.setValue(productId.isEmpty() ? SettingsStore::phoneKey : SettingsStore::orderIdKey(productId), value);
    }
    const Run listing = reg({ QStringLiteral("query"), registryKey });
    QCOMPARE(listing.exitCode, 0);
    // The name exactly as written (the registry itself ignores case), stored as text.
    QCOMPARE(regValueLine(listing.out, registryName), registryName + QStringLiteral("|REG_SZ|") + value);

    const Run next = nextStart(nextStartAsks);
    QCOMPARE(next.exitCode, 0);
    QCOMPARE(next.out, value);
}

void TestWinSettings::readsWhatTheRegistryHolds_data()
{
    QTest::addColumn<QString>("registryName");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("nextStartAsks");

    QTest::newRow("phone") << QStringLiteral("current_input_phone") << QStringLiteral("13912345678")
                           << QStringList { QStringLiteral("phone") };
    QTest::newRow("order of 449") << QStringLiteral("orderId449") << QStringLiteral("O-77")
                                  << QStringList { QStringLiteral("order"), QStringLiteral("449") };
}

void TestWinSettings::readsWhatTheRegistryHolds()
{
    QFETCH(QString, registryName);
    QFETCH(QString, value);
    QFETCH(QStringList, nextStartAsks);

    QCOMPARE(reg({ QStringLiteral("add"), registryKey, QStringLiteral("/v"), registryName, QStringLiteral("/t"),
                 QStringLiteral("REG_SZ"), QStringLiteral("/d"), value, QStringLiteral("/f") })
                 .exitCode,
        0);
    const Run next = nextStart(nextStartAsks);
    QCOMPARE(next.exitCode, 0);
    QCOMPARE(next.out, value);
}

void TestWinSettings::productsKeepTheirOwnOrders()
{
    {
        SettingsStore store;
        store.setValue(SettingsStore::orderIdKey(QStringLiteral("449")), QStringLiteral("O-449"));
        store.setValue(SettingsStore::orderIdKey(QStringLiteral("512")), QStringLiteral("O-512"));
    }
    const Run listing = reg({ QStringLiteral("query"), registryKey });
    QCOMPARE(regValueLine(listing.out, QStringLiteral("orderId449")), QStringLiteral("orderId449|REG_SZ|O-449"));
    QCOMPARE(regValueLine(listing.out, QStringLiteral("orderId512")), QStringLiteral("orderId512|REG_SZ|O-512"));
    QCOMPARE(nextStart({ QStringLiteral("order"), QStringLiteral("449") }).out, QStringLiteral("O-449"));
    QCOMPARE(nextStart({ QStringLiteral("order"), QStringLiteral("512") }).out, QStringLiteral("O-512"));
    QCOMPARE(nextStart({ QStringLiteral("order"), QStringLiteral("7") }).out, QString());
}

void TestWinSettings::removedOrderLeavesPhone()
{
    {
        SettingsStore store;
        store.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));
        store.setValue(SettingsStore::orderIdKey(QStringLiteral("449")), QStringLiteral("O-449"));
        store.remove(SettingsStore::orderIdKey(QStringLiteral("449")));
    }
    QVERIFY(reg({ QStringLiteral("query"), registryKey, QStringLiteral("/v"), QStringLiteral("orderId449") }).exitCode
        != 0);
    const Run listing = reg({ QStringLiteral("query"), registryKey });
    QCOMPARE(regValueLine(listing.out, QStringLiteral("current_input_phone")),
        QStringLiteral("current_input_phone|REG_SZ|13800138000"));
    QCOMPARE(nextStart({ QStringLiteral("order"), QStringLiteral("449") }).out, QString());
    QCOMPARE(nextStart({ QStringLiteral("phone") }).out, QStringLiteral("13800138000"));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.value(1) == QLatin1String("--print")) {
        // A fresh process reading the store the way the client's modules do at start.
        const SettingsStore store;
        QString value;
        if (arguments.value(2) == QLatin1String("phone"))
            value = store.value(SettingsStore::phoneKey);
        else if (arguments.value(2) == QLatin1String("order"))
            value = store.value(SettingsStore::orderIdKey(arguments.value(3)));
        else
            return 2;
        const QByteArray bytes = value.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    TestWinSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_winsettings.moc"
