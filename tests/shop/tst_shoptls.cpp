/*
 * Runs the shop as a separate process with TLS files and talks to it through the curl program, so
 * certificate checks are made by an independent client. The files are made once by openssl and
 * shared by the tests, while the shop's database folder is new for each test. One test follows a
 * purchase from discovery through order and payment to the status query, using values from earlier
 * answers to build later requests. The other starts the shop with unusable TLS arguments, row by
 * row, and checks its exit code and error message.
 */
#include "shopprocess.h"
#include "shoptestbed.h"

#include <QtTest>

#include <csignal>
#include <memory>

using nlohmann::json;

// The built quillmere-shop serving HTTPS with a certificate from a test authority made here by the
// openssl command, reached by curl, which trusts that authority only.
class TestShopTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void servesHttpsAndNamesItselfSo();
    void refusesBadTlsFiles_data();
    void refusesBadTlsFiles();

private:
    // Lives as long as the test object, since the files written by initTestCase() are read by both
    // tests; they are not changed after that.
    QTemporaryDir keys;
    std::unique_ptr<QTemporaryDir> home;
};

namespace {

constexpr int waitMs = 20000;

// Waits for the program to end and returns its standard output followed by its standard error, not
// interleaved as they were written. A crash is reported as exit code -1, so a check for 0 fails.
QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(waitMs);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

struct CurlAnswer
{
    int exitCode = -1; // curl's own: 0 done, 60 certificate not trusted
    int status = 0;
    std::string body;
};

// One request by curl; caFile empty trusts only the system's authorities.
CurlAnswer curl(const QString &caFile, const QString &url, const QStringList &extra = {})
{
    // -sS hides the progress meter but keeps error messages, and -w appends a newline and the HTTP
    // status after the body. curl's own limit of 10 s is shorter than waitMs, so a stalled request
    // ends with curl's exit code.
    QStringList arguments { "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}" };
    if (!caFile.isEmpty())
        arguments << "--cacert" << caFile;
    QProcess process;
    process.start("curl", arguments + extra + QStringList { url });
    process.waitForFinished(waitMs);
    CurlAnswer answer;
    answer.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const std::string out = process.readAllStandardOutput().toStdString();
    // The last newline is the one added by -w, so newlines within the body stay in it. For the
    // output {"a":1}, newline, 200, the newline is at index 7: the first 7 characters are the body
    // and the number starts at index 8.
    const auto lastLine = out.rfind('\n');
    if (lastLine != std::string::npos) {
        answer.body = out.substr(0, lastLine);
        // When no HTTP answer came, as after a refused certificate, curl writes 000 and the status
        // becomes 0.
        answer.status = std::atoi(out.c_str() + lastLine + 1);
    }
    return answer;
}

} // namespace

void TestShopTls::initTestCase()
{
    QVERIFY(keys.isValid());
    const QString dir = keys.path() + "/";
    // Shared by both certificate commands. -nodes leaves the private keys unencrypted, so neither
    // openssl nor the shop needs a passphrase.
    const QStringList ecKey { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2" };
    int code = -1;
    QString output = run("openssl",
        QStringList { "req", "-x509" } + ecKey
            + QStringList { "-keyout", dir + "ca.key", "-out", dir + "ca.pem", "-subj",
                "/CN=Quillmere test authority" },
        &code);
    QVERIFY2(code == 0, qPrintable(output));
    output = run("openssl",
        QStringList { "req", "-x509" } + ecKey
            + QStringList { "-keyout", dir + "shop.key", "-out", dir + "shop.pem", "-subj", "/CN=127.0.0.1", "-CA",
                dir + "ca.pem", "-CAkey", dir + "ca.key", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                "-addext", "basicConstraints=critical,CA:FALSE" },
        &code);
    QVERIFY2(code == 0, qPrintable(output));
    // A key of no certificate here, and a file that is no PEM at all.
    output = run("openssl",
        { "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir + "other.key" }, &code);
    QVERIFY2(code == 0, qPrintable(output));
    QFile garbage(dir + "garbage.pem");
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    // The bytes reach the disk at the latest when the QFile is destroyed at the end of this
    // function, before a test reads them.
    garbage.write("not a certificate\n");
}

void TestShopTls::init()
{
    // Runs before each test function and each data row. Replacing the pointer deletes the previous
    // folder with its database, so no orders carry over.
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
}

void TestShopTls::servesHttpsAndNamesItselfSo()
{
    const QString dir = keys.path() + "/";
    // Port 0 lets the system choose a free port, so the address can be built only after the shop
    // has reported where it listens.
    ShopProcess shop({ "serve", "--port", "0", "--db", home->path() + "/shop.db", "--tls-cert", dir + "shop.pem",
                         "--tls-key", dir + "shop.key" },
        home->path());
    QVERIFY2(shop.waitUntilListening(), "the shop says where it listens");
    QCOMPARE(shop.scheme(), QString("https"));
    const std::string base = "https://127.0.0.1:" + std::to_string(shop.port());
    const QString ca = dir + "ca.pem";
    const QString at = QString::fromStdString(base);

    const auto discovery = curl(ca, at + "/exe/domain2025.json");
    QVERIFY2(discovery.exitCode == 0, qPrintable(QString::number(discovery.exitCode)));
    // With these arguments a parse error gives a discarded value instead of an exception, so a
    // malformed body fails the comparison. The address must repeat both the https scheme and the
    // chosen port.
    QCOMPARE(json::parse(discovery.body, nullptr, false), json({ { "exe", base } }));
    const auto product = json::parse(curl(ca, at + "/public/product.json?id=449").body, nullptr, false);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    QVERIFY2(product.value("icon", "").rfind(base + "/static/", 0) == 0, product.dump().c_str());

    const auto made
        = curl(ca, at + "/public/order.json?phone=13812345678&versionId=1&useCoupon=false&useCoupon2=false&payModel=1");
    const auto order = json::parse(made.body, nullptr, false);
    const std::string number = order.value("orderId", "");
    QVERIFY2(!number.empty(), made.body.c_str());
    // The code a customer scans must carry the full https address, because it is opened outside
    // the client that placed the order.
    QCOMPARE(order["qrc"], json(base + "/pay/" + number));

    // This local hides the member of the same name for the rest of the function; the shop was
    // already given the folder's path above.
    const auto home = curl(ca, at + "/");
    QCOMPARE(home.status, 200);
    QVERIFY2(home.body.find("<!DOCTYPE html>") == 0, home.body.c_str());

    // A browser on the pay page posts with its https origin; the payment goes through.
    const auto paid = curl(ca, at + "/pay/" + QString::fromStdString(number),
        { "-X", "POST", "-H", "Origin: " + at, "-H", "Content-Type: application/x-www-form-urlencoded" });
    // curl is not told to follow redirects, so the 303 itself is seen here and not the page it
    // leads to.
    QCOMPARE(paid.status, 303);
    // The status is asked for by the order's id field, whereas the pay address above uses orderId.
    const auto asked
        = json::parse(curl(ca, at + "/public/askOrder.json?id=" + QString::fromStdString(order.value("id", ""))).body,
            nullptr, false);
    QCOMPARE(asked["status"], json(1));

    // Trusting nothing but the system's authorities, curl refuses the test authority's certificate.
    QCOMPARE(curl(QString(), at + "/exe/domain2025.json").exitCode, 60);
    QVERIFY2(shop.stopWith(SIGTERM, waitMs), "SIGTERM ends the shop cleanly");
}

void TestShopTls::refusesBadTlsFiles_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Text the error message must contain. A half-given pair must end with exit code 2 and name
    // the option left out; a file that cannot be used must end with 1 and name that file.
    QTest::addColumn<QString>("named");

    // {d} is the folder of the test authority's files.
    QTest::newRow("certificate without key") << QStringList { "--tls-cert", "{d}shop.pem" } << 2 << "--tls-key";
    QTest::newRow("key without certificate") << QStringList { "--tls-key", "{d}shop.key" } << 2 << "--tls-cert";
    QTest::newRow("missing certificate") << QStringList { "--tls-cert", "{d}absent.pem", "--tls-key", "{d}shop.key" }
                                         << 1 << "{d}absent.pem";
    QTest::newRow("missing key") << QStringList { "--tls-cert", "{d}shop.pem", "--tls-key", "{d}absent.key" } << 1
                                 << "{d}absent.key";
    QTest::newRow("certificate not PEM") << QStringList { "--tls-cert", "{d}garbage.pem", "--tls-key", "{d}shop.key" }
                                         << 1 << "{d}garbage.pem";
    // Each file is well-formed on its own and only the pairing fails, so this row covers the
    // comparison of key and certificate.
    QTest::newRow("key of another certificate")
        << QStringList { "--tls-cert", "{d}shop.pem", "--tls-key", "{d}other.key" } << 1 << "{d}other.key";
}

void TestShopTls::refusesBadTlsFiles()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, named);

    const QString dir = keys.path() + "/";
    // QFETCH made local copies, so the table stays unchanged. Arguments and expected text get the
    // same folder, so the message must quote the path exactly as it was passed.
    arguments.replaceInStrings("{d}", dir);
    named.replace("{d}", dir);
    ShopProcess shop(
        QStringList { "serve", "--port", "0", "--db", home->path() + "/shop.db" } + arguments, home->path());
    QCOMPARE(shop.exitCode(waitMs), exitCode);
    // Read after the exit code has been obtained, when the shop has nothing more to write.
    const QByteArray output = shop.errorOutput();
    QVERIFY2(output.startsWith("quillmere-shop: ") && output.contains(named.toUtf8()), output.constData());
}

QTEST_GUILESS_MAIN(TestShopTls)
#include "tst_shoptls.moc"
