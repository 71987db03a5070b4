#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <httplib.h>

// The built client and the built sandbox shop, as a customer meets them: choose, pay by the QR
// code's link, get the key, and get it back at the next start without paying again.
class TestClientPurchase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void purchaseThenRestart();

private:
    struct Run
    {
        int exitCode = -1000;
        QStringList steps;
        QString out;
    };
    // Runs the client to its end; onOutput sees its standard output as it grows.
    Run runClient(const QString &phone, const std::function<void(const QString &)> &onOutput);

    QTemporaryDir data;
    QTemporaryDir home;
    QProcess shop;
    QString shopHost;
};

void TestClientPurchase::initTestCase()
{
    QVERIFY(data.isValid());
    shop.start(QStringLiteral(SHOP_PATH), {"serve", "--host", "127.0.0.1", "--port", "0", "--db",
                                           data.filePath("shop.db")});
    QVERIFY(shop.waitForStarted());
    QString line;
    while (!line.startsWith("listening on ")) {
        QVERIFY2(shop.waitForReadyRead(10000), "the shop never said where it listens");
        line = QString::fromUtf8(shop.readLine()).trimmed();
    }
    shopHost = line.mid(QStringLiteral("listening on http://").size());
}

void TestClientPurchase::cleanupTestCase()
{
    shop.terminate();
    shop.waitForFinished();
}

TestClientPurchase::Run TestClientPurchase::runClient(const QString &phone,
                                                      const std::function<void(const QString &)> &onOutput)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMERE_BOOTSTRAP_HOST", shopHost);
    env.insert("LD_PRELOAD", PURCHASE_DRIVER_PATH);
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("PURCHASE_DRIVER_PHONE", phone);
    client.setProcessEnvironment(env);
    Run run;
    QObject::connect(&client, &QProcess::readyReadStandardOutput, &client, [&] {
        run.out += QString::fromUtf8(client.readAllStandardOutput());
        onOutput(run.out);
    });
    client.start(QStringLiteral(CLIENT_PATH), QStringList());
    if (!client.waitForFinished(60000)) {
        client.kill();
        client.waitForFinished();
    } else {
        run.exitCode = client.exitCode();
    }
    for (const QString &line : QString::fromUtf8(client.readAllStandardError()).split('\n')) {
        if (line.startsWith("DRIVER "))
            run.steps << line.mid(7);
    }
    return run;
}

void TestClientPurchase::purchaseThenRestart()
{
    // The customer scans the QR code of the order being polled and pays on that page.
    QString paidLink;
    QString soldKey;
    const Run bought = runClient("13900139000", [&](const QString &out) {
        static const QRegularExpression qrc(QStringLiteral("\"qrc\": \"(http://[^\"]+/pay/[0-9]+)\""));
        const QRegularExpressionMatch match = qrc.match(out);
        if (!match.hasMatch() || !paidLink.isEmpty())
            return;
        paidLink = match.captured(1);
        const QUrl link(paidLink);
        httplib::Client payer(link.host().toStdString(), link.port());
        const auto paid = payer.Post(link.path().toStdString(), "", "application/x-www-form-urlencoded");
        QVERIFY(paid);
        // The key the shop sold for the order of that link (the logged answer's own "id").
        const QString orderId = QRegularExpression("\n    \"id\": \"([0-9a-f]{32})\"").match(out).captured(1);
        const auto asked = payer.Get(("/public/askOrder.json?id=" + orderId).toStdString());
        const QRegularExpressionMatch key = QRegularExpression("\"cardamom\": ?\"([^\"]+)\"")
                                                .match(QString::fromStdString(asked ? asked->body : ""));
        soldKey = key.captured(1);
    });
    QVERIFY2(!paidLink.isEmpty(), "no payment link was shown");
    QVERIFY(!soldKey.isEmpty());
    QCOMPARE(bought.steps.mid(0, 2), (QStringList{"pressed", "pay page"}));
    QCOMPARE(bought.steps.size(), 3);
    QVERIFY2(bought.steps.at(2).startsWith("order page ") && bought.steps.at(2).contains(soldKey),
             qPrintable(bought.steps.at(2)));
    QCOMPARE(bought.exitCode, 0);

    // At the next start the paid order comes back, and no order is made.
    const Run restarted = runClient(QString(), [](const QString &) {});
    QCOMPARE(restarted.steps.size(), 1);
    QVERIFY2(restarted.steps.at(0).startsWith("order page ") && restarted.steps.at(0).contains(soldKey),
             qPrintable(restarted.steps.join('\n')));
    QVERIFY(restarted.out.contains("/public/queryByOrderNumber"));
    QVERIFY(!restarted.out.contains("/public/order.json"));
    QCOMPARE(restarted.exitCode, 0);
}

QTEST_GUILESS_MAIN(TestClientPurchase)
#include "tst_clientpurchase.moc"
