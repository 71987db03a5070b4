#include "merchant.h"
#include "paysimprocess.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

using nlohmann::json;

// The kit quillmere-paysim makes for the shop, and the program's life: its command line, its
// start and its stop.
class TestPaysimKit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writesPaymentsForTheShop();
    void keyFilesAreOwnerOnly_data();
    void keyFilesAreOwnerOnly();
    void keysArePairsOfTheRightKind();
    void reusesTheKitOnRestart();
    void stopsOnSignals_data();
    void stopsOnSignals();
    void stopsWithItsParent();
    void refusesBadCommandLines_data();
    void refusesBadCommandLines();
    void keepsUnusableKeys_data();
    void keepsUnusableKeys();

private:
    QTemporaryDir home;
    QString kit;
    int firstPort = 0;
};

namespace {

constexpr int exitMs = 10000;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestPaysimKit::initTestCase()
{
    QVERIFY(home.isValid());
    kit = home.path() + "/kit";
    PaysimProcess paysim(kit);
    QVERIFY2(paysim.waitUntilListening(), qPrintable("first line: " + paysim.firstLine()));
    firstPort = paysim.port();
    QVERIFY(paysim.stopWith(SIGTERM, exitMs));
}

void TestPaysimKit::writesPaymentsForTheShop()
{
    json payments = json::parse(contents(kit + "/payments.json").toStdString(), nullptr, false);
    const std::string base = "http://127.0.0.1:" + std::to_string(firstPort);
    auto &wechatpay = payments["wechatpay"];
    json expected = {
        { "notifyBase", "http://127.0.0.1:8848" },
        { "alipay",
            {
                { "gateway", base + "/gateway.do" },
                { "appId", "2021000000000001" },
                { "privateKeyFile", "alipay-app-private.pem" },
                { "alipayPublicKeyFile", "alipay-public.pem" },
                { "sellerId", "2088000000000001" },
            } },
        { "wechatpay",
            {
                { "gateway", base },
                { "appId", "wx0000000000000001" },
                { "mchId", "1900000001" },
                { "merchantSerial", wechatpay.value("merchantSerial", "") },
                { "privateKeyFile", "wechatpay-merchant-private.pem" },
                { "apiV3KeyFile", "wechatpay-apiv3.key" },
                { "platformPublicKeyFile", "wechatpay-platform-public.pem" },
                { "platformSerial", wechatpay.value("platformSerial", "") },
            } },
    };
    QCOMPARE(payments, expected);
    const QString merchantSerial = QString::fromStdString(wechatpay["merchantSerial"]);
    const QString platformSerial = QString::fromStdString(wechatpay["platformSerial"]);
    QVERIFY2(QRegularExpression("^[0-9A-F]{40}$").match(merchantSerial).hasMatch(), qPrintable(merchantSerial));
    QVERIFY2(QRegularExpression("^(PUB_KEY_ID_[0-9]{32}|[0-9A-F]{40})$").match(platformSerial).hasMatch(),
        qPrintable(platformSerial));

    const QByteArray apiV3Key = contents(kit + "/wechatpay-apiv3.key");
    QCOMPARE(apiV3Key.size(), 32);
    QVERIFY2(
        QRegularExpression("^[0-9A-Za-z]{32}$").match(QString::fromLatin1(apiV3Key)).hasMatch(), apiV3Key.constData());
}

void TestPaysimKit::keyFilesAreOwnerOnly_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("firstLine");

    QTest::newRow("Alipay app private key") << "alipay-app-private.pem" << QByteArray("-----BEGIN PRIVATE KEY-----");
    QTest::newRow("Alipay public key") << "alipay-public.pem" << QByteArray("-----BEGIN PUBLIC KEY-----");
    QTest::newRow("WeChat Pay merchant private key")
        << "wechatpay-merchant-private.pem" << QByteArray("-----BEGIN PRIVATE KEY-----");
    QTest::newRow("WeChat Pay platform public key")
        << "wechatpay-platform-public.pem" << QByteArray("-----BEGIN PUBLIC KEY-----");
    QTest::newRow("APIv3 key") << "wechatpay-apiv3.key" << QByteArray();
}

void TestPaysimKit::keyFilesAreOwnerOnly()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, firstLine);

    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(kit + "/" + file).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 0777), 0600);
    if (!firstLine.isEmpty())
        QCOMPARE(contents(kit + "/" + file).split('\n').value(0), firstLine);
}

void TestPaysimKit::keysArePairsOfTheRightKind()
{
    auto path = [this](const char *file) { return (kit + "/" + file).toStdString(); };
    const TestKey appKey = TestKey::readPrivate(path("alipay-app-private.pem"));
    const TestKey alipayKey = TestKey::readPublic(path("alipay-public.pem"));
    const TestKey merchantKey = TestKey::readPrivate(path("wechatpay-merchant-private.pem"));
    const TestKey platformKey = TestKey::readPublic(path("wechatpay-platform-public.pem"));
    for (const TestKey *key : { &appKey, &alipayKey, &merchantKey, &platformKey })
        QCOMPARE(key->bits(), 2048);
    // Four keys, none another's: a shop that mixes two of them up fails against the simulator.
    QVERIFY(!appKey.matches(alipayKey));
    QVERIFY(!appKey.matches(merchantKey));
    QVERIFY(!appKey.matches(platformKey));
    QVERIFY(!alipayKey.matches(merchantKey));
    QVERIFY(!alipayKey.matches(platformKey));
    QVERIFY(!merchantKey.matches(platformKey));
}

void TestPaysimKit::reusesTheKitOnRestart()
{
    const QStringList files { "alipay-app-private.pem", "alipay-public.pem", "wechatpay-merchant-private.pem",
        "wechatpay-platform-public.pem", "wechatpay-apiv3.key" };
    std::map<QString, QByteArray> before;
    for (const QString &file : files)
        before[file] = contents(kit + "/" + file);
    json paymentsBefore = json::parse(contents(kit + "/payments.json").toStdString());

    {
        PaysimProcess paysim(kit, { "--notify-base", "http://127.0.0.1:9001" });
        QVERIFY2(paysim.waitUntilListening(), qPrintable("first line: " + paysim.firstLine()));
        json payments = json::parse(contents(kit + "/payments.json").toStdString());
        const std::string base = "http://127.0.0.1:" + std::to_string(paysim.port());
        QCOMPARE(payments["alipay"]["gateway"], json(base + "/gateway.do"));
        QCOMPARE(payments["wechatpay"]["gateway"], json(base));
        QCOMPARE(payments["notifyBase"], json("http://127.0.0.1:9001"));
        for (const char *id : { "merchantSerial", "platformSerial" })
            QCOMPARE(payments["wechatpay"][id], paymentsBefore["wechatpay"][id]);

        // The reused keys still work: a signed call from the shop's side passes.
        Merchant merchant(kit, paysim.port());
        QVERIFY2(merchant.problem.isEmpty(), qPrintable(merchant.problem));
        auto answer = merchant.precreate("kit_reuse_1", "1.00", "kit", "");
        QCOMPARE(answer.json["alipay_trade_precreate_response"]["code"], json("10000"));
        QVERIFY(merchant.alipayAnswerVerifies(answer, "alipay_trade_precreate_response"));
        QVERIFY(paysim.stopWith(SIGTERM, exitMs));
    }
    for (const QString &file : files)
        QVERIFY2(contents(kit + "/" + file) == before[file], qPrintable(file + " changed"));

    // Without --notify-base the address given before stays.
    PaysimProcess again(kit);
    QVERIFY(again.waitUntilListening());
    QCOMPARE(json::parse(contents(kit + "/payments.json").toStdString())["notifyBase"], json("http://127.0.0.1:9001"));
    QVERIFY(again.stopWith(SIGTERM, exitMs));
}

void TestPaysimKit::stopsOnSignals_data()
{
    QTest::addColumn<int>("signal");

    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestPaysimKit::stopsOnSignals()
{
    QFETCH(int, signal);

    PaysimProcess paysim(kit);
    QVERIFY(paysim.waitUntilListening());
    Merchant merchant(kit, paysim.port());
    QVERIFY2(merchant.problem.isEmpty(), qPrintable(merchant.problem));

    // A browser's idle kept-alive connection, and a shop's request to a provider that never answers:
    // neither may hold the stop back.
    QTcpSocket idle;
    idle.connectToHost("127.0.0.1", quint16(paysim.port()));
    QVERIFY(idle.waitForConnected(exitMs));
    QCOMPARE(merchant.post("/control/hang?on=1").status, 200);
    QTcpSocket waiting;
    waiting.connectToHost("127.0.0.1", quint16(paysim.port()));
    QVERIFY(waiting.waitForConnected(exitMs));
    waiting.write("GET /v3/pay/transactions/out-trade-no/stop_1?mchid=1900000001 HTTP/1.1\r\nHost: x\r\n\r\n");
    QVERIFY(waiting.waitForBytesWritten(exitMs));
    QVERIFY(!waiting.waitForReadyRead(200));

    // Far more than the stop takes, and under the five seconds the HTTP library would keep an idle
    // connection.
    QVERIFY(paysim.stopWith(signal, 4000));
}

void TestPaysimKit::stopsWithItsParent()
{
    // A shell starts it and waits; the shell is killed as a crashing test would be.
    QProcess shell;
    shell.start("/bin/sh",
        { "-c", "\"$0\" --dir \"$1\" --port 0 --stop-with-parent yes & echo $!; wait", PaysimProcess::executable(),
            kit });
    QVERIFY(shell.waitForReadyRead(exitMs));
    const pid_t paysim = pid_t(shell.readLine().trimmed().toInt());
    QVERIFY(paysim > 0);
    QVERIFY(shell.waitForReadyRead(exitMs));
    QVERIFY2(shell.readLine().startsWith("paysim listening on "), "it runs before its parent dies");
    shell.kill();
    QVERIFY(shell.waitForFinished(exitMs));

    // Gone, or a zombie left for a parent that does not reap.
    const auto running = [paysim] {
        QFile status(QString("/proc/%1/stat").arg(paysim));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        const QByteArray fields = status.readAll();
        return fields.mid(fields.lastIndexOf(')') + 2, 1) != "Z";
    };
    QDeadlineTimer deadline(exitMs);
    while (running() && !deadline.hasExpired())
        QTest::qSleep(20);
    QVERIFY(!running());
}

void TestPaysimKit::refusesBadCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    // {dir} stands for a fresh folder, {busy} for a port already taken.
    QTest::newRow("no folder") << QStringList { "--port", "0" } << 2;
    QTest::newRow("unknown option") << QStringList { "--dir", "{dir}", "--colour", "red" } << 2;
    QTest::newRow("option without value") << QStringList { "--dir" } << 2;
    QTest::newRow("port out of range") << QStringList { "--dir", "{dir}", "--port", "70000" } << 2;
    QTest::newRow("port not a number") << QStringList { "--dir", "{dir}", "--port", "80a" } << 2;
    QTest::newRow("notify base without scheme")
        << QStringList { "--dir", "{dir}", "--notify-base", "shop.example" } << 2;
    QTest::newRow("no tries") << QStringList { "--dir", "{dir}", "--notify-tries", "0" } << 2;
    QTest::newRow("stop with parent neither yes nor no")
        << QStringList { "--dir", "{dir}", "--stop-with-parent", "maybe" } << 2;
    QTest::newRow("port taken") << QStringList { "--dir", "{dir}", "--port", "{busy}" } << 1;
}

void TestPaysimKit::refusesBadCommandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    PaysimProcess taken(kit);
    QVERIFY(taken.waitUntilListening());
    QTemporaryDir folder;
    arguments.replaceInStrings("{dir}", folder.path() + "/kit");
    arguments.replaceInStrings("{busy}", QString::number(taken.port()));

    PaysimProcess paysim(arguments);
    QCOMPARE(paysim.exitCode(exitMs), exitCode);
    const QByteArray output = paysim.errorOutput();
    QVERIFY2(output.startsWith("quillmere-paysim: "), output.constData());
}

void TestPaysimKit::keepsUnusableKeys_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("no key in the app key file") << "alipay-app-private.pem" << QByteArray("not a key\n");
    QTest::newRow("a public key for the merchant's private one")
        << "wechatpay-merchant-private.pem" << contents(kit + "/alipay-public.pem");
    QTest::newRow("APIv3 key with a newline")
        << "wechatpay-apiv3.key" << QByteArray("0123456789abcdef0123456789abcdef\n");
}

void TestPaysimKit::keepsUnusableKeys()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);

    QTemporaryDir folder;
    QFile written(folder.path() + "/" + file);
    QVERIFY(written.open(QIODevice::WriteOnly));
    written.write(bytes);
    written.close();

    PaysimProcess paysim(QStringList { "--dir", folder.path(), "--port", "0" });
    QCOMPARE(paysim.exitCode(exitMs), 1);
    const QByteArray output = paysim.errorOutput();
    QVERIFY2(output.contains(file.toUtf8()), output.constData());
    // An operator's file is never replaced.
    QCOMPARE(contents(folder.path() + "/" + file), bytes);
}

QTEST_GUILESS_MAIN(TestPaysimKit)
#include "tst_paysimkit.moc"
