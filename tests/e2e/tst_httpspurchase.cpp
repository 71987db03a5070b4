#include "testauthority.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <httplib.h>

// The built client buys from the built sandbox shop serving HTTPS with a certificate from an
// authority made for the test: discovery, configuration, product, order, payment status and the card
// key all go over HTTPS, and the client asks no plain http address on the way.
class TestHttpsPurchase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void purchaseOverHttps();

private:
    TestAuthority authority;
    QTemporaryDir data;
    QTemporaryDir home;
    QProcess shop;
    QString shopAddress;
};

void TestHttpsPurchase::initTestCase()
{
    QVERIFY2(authority.error().isEmpty(), qPrintable(authority.error()));
    const TestAuthority::Issued served = authority.issue(QStringLiteral("DNS:localhost,IP:127.0.0.1"));
    QVERIFY2(!served.certificate.isEmpty(), qPrintable(authority.error()));
    QVERIFY(data.isValid() && home.isValid());
    shop.start(QStringLiteral(SHOP_PATH), {"serve", "--host", "127.0.0.1", "--port", "0", "--db",
                                           data.filePath("shop.db"), "--tls-cert", served.certificate,
                                           "--tls-key", served.key});
    QVERIFY(shop.waitForStarted());
    QString line;
    while (!line.startsWith("listening on ")) {
        QVERIFY2(shop.waitForReadyRead(10000), "the shop never said where it listens");
        line = QString::fromUtf8(shop.readLine()).trimmed();
    }
    shopAddress = line.mid(QStringLiteral("listening on ").size());
    QVERIFY2(shopAddress.startsWith("https://127.0.0.1:"), qPrintable(line));
}

void TestHttpsPurchase::cleanupTestCase()
{
    shop.terminate();
    shop.waitForFinished();
}

void TestHttpsPurchase::purchaseOverHttps()
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMERE_BOOTSTRAP_HOST", shopAddress);
    env.insert("QUILLMERE_CA_FILE", authority.authorityFile());
    env.insert("LD_PRELOAD", PURCHASE_DRIVER_PATH);
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("PURCHASE_DRIVER_PHONE", "13700137000");
    client.setProcessEnvironment(env);

    // The customer pays through the QR code's link, over HTTPS as well, trusting the same authority.
    QString out, paidLink, soldKey;
    QObject::connect(&client, &QProcess::readyReadStandardOutput, &client, [&] {
        out += QString::fromUtf8(client.readAllStandardOutput());
        static const QRegularExpression qrc(QStringLiteral("\"qrc\": \"(https://[^\"]+/pay/[0-9]+)\""));
        const QRegularExpressionMatch match = qrc.match(out);
        if (!match.hasMatch() || !paidLink.isEmpty())
            return;
        paidLink = match.captured(1);
        const QUrl link(paidLink);
        httplib::SSLClient payer(link.host().toStdString(), link.port());
        payer.set_ca_cert_path(authority.authorityFile().toStdString().c_str());
        payer.enable_server_certificate_verification(true);
        const auto paid = payer.Post(link.path().toStdString(), "", "application/x-www-form-urlencoded");
        QVERIFY(paid);
        const QString orderId = QRegularExpression("\n    \"id\": \"([0-9a-f]{32})\"").match(out).captured(1);
        const auto asked = payer.Get(("/public/askOrder.json?id=" + orderId).toStdString());
        soldKey = QRegularExpression("\"cardamom\": ?\"([^\"]+)\"")
                      .match(QString::fromStdString(asked ? asked->body : ""))
                      .captured(1);
    });
    client.start(QStringLiteral(CLIENT_PATH), QStringList());
    QVERIFY(client.waitForStarted());
    if (!client.waitForFinished(90000)) {
        client.kill();
        client.waitForFinished();
        QFAIL("the client did not finish");
    }
    QStringList steps;
    for (const QString &line : QString::fromUtf8(client.readAllStandardError()).split('\n')) {
        if (line.startsWith("DRIVER "))
            steps << line.mid(7);
    }
    QVERIFY2(!paidLink.isEmpty(), qPrintable("no https payment link was shown:\n" + steps.join('\n')));
    QVERIFY(!soldKey.isEmpty());
    QCOMPARE(steps.mid(0, 2), (QStringList{"pressed", "pay page"}));
    QCOMPARE(steps.size(), 3);
    QVERIFY2(steps.at(2).startsWith("order page ") && steps.at(2).contains(soldKey), qPrintable(steps.at(2)));
    QCOMPARE(client.exitCode(), 0);

    // Every shop address the client built (one line of standard output each) is https.
    const QStringList urls = out.split('\n').filter(QRegularExpression("^[a-z]+://"));
    QVERIFY(urls.size() >= 5);
    for (const QString &url : urls)
        QVERIFY2(url.startsWith(shopAddress + "/"), qPrintable(url));
    QVERIFY(urls.contains(shopAddress + "/public/config?key=exe_config"));
    QVERIFY2(urls.contains(shopAddress + "/public/askOrder.json"), qPrintable(urls.join('\n')));
}

QTEST_GUILESS_MAIN(TestHttpsPurchase)
#include "tst_httpspurchase.moc"
