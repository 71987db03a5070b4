#include "paysimprocess.h"
#include "qrtestsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>

using nlohmann::json;

// The built client, the built shop taking its payments through the providers' simulator, and a
// customer who scans the QR code on the screen and pays on the page it leads to: the provider's
// signed notification, verified by the shop, is what brings the key to the client.
class TestProviderPurchase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void scannedAndPaid_data();
    void scannedAndPaid();

private:
    struct Run
    {
        int exitCode = -1000;
        QStringList steps;
    };
    // Runs the client to its end; onStep sees each of the driver's steps as it comes.
    Run runClient(const QStringList &environment, const std::function<void(const QString &)> &onStep);

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<PaysimProcess> paysim;
    std::unique_ptr<QProcess> shop;
    int shopPort = 0;
};

namespace {

constexpr int clientMs = 120000;

// The simulator's record of the trade (see /control/trades), or null.
json tradeAtSimulator(int port, const std::string &outTradeNo)
{
    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Get("/control/trades");
    if (!answer || answer->status != 200)
        return nullptr;
    const json known = json::parse(answer->body, nullptr, false);
    for (const json &trade : known.is_object() ? known.value("trades", json::array()) : json::array())
        if (trade["outTradeNo"] == outTradeNo)
            return trade;
    return nullptr;
}

} // namespace

void TestProviderPurchase::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    shopPort = PaysimProcess::freeShopPort();
    paysim = std::make_unique<PaysimProcess>(
        folder->filePath("paysim"), QStringList { "--notify-base", QString("http://127.0.0.1:%1").arg(shopPort) });
    QVERIFY(paysim->waitUntilListening());
}

void TestProviderPurchase::cleanup()
{
    if (shop) {
        shop->terminate();
        if (!shop->waitForFinished(10000))
            shop->kill();
        shop->waitForFinished();
    }
    shop.reset();
    paysim.reset();
    folder.reset();
}

TestProviderPurchase::Run TestProviderPurchase::runClient(
    const QStringList &environment, const std::function<void(const QString &)> &onStep)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMERE_BOOTSTRAP_HOST", QString("127.0.0.1:%1").arg(shopPort));
    env.insert("LD_PRELOAD", PURCHASE_DRIVER_PATH);
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    env.insert("XDG_CONFIG_HOME", folder->filePath("client-config"));
    for (const QString &entry : environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    client.setProcessEnvironment(env);
    // Its answer log is not read here: a pipe nobody empties would stop it once full.
    client.setStandardOutputFile(QProcess::nullDevice());
    Run run;
    QByteArray pending;
    QObject::connect(&client, &QProcess::readyReadStandardError, &client, [&] {
        pending += client.readAllStandardError();
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            if (!line.startsWith("DRIVER "))
                continue;
            run.steps << line.mid(7);
            onStep(run.steps.last());
        }
    });
    client.start(QStringLiteral(CLIENT_PATH), QStringList());
    if (!client.waitForFinished(clientMs)) {
        client.kill();
        client.waitForFinished();
    } else {
        run.exitCode = client.exitCode();
    }
    return run;
}

void TestProviderPurchase::scannedAndPaid_data()
{
    QTest::addColumn<QString>("method"); // what the driver chooses on the pay page
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("key"); // the oldest key in stock
    QTest::newRow("Alipay (the pay page's first choice)")
        << QString("alipay") << QString("alipay") << QString("ALIPAY-E2E-0001");
    QTest::newRow("WeChat Pay") << QString("wechat") << QString("wechatpay") << QString("WECHAT-E2E-0001");
}

void TestProviderPurchase::scannedAndPaid()
{
    QFETCH(QString, method);
    QFETCH(QString, provider);
    QFETCH(QString, key);

    // A fresh shop: the demo catalogue, keys of this row's own, payments through the simulator.
    const QString database = folder->filePath("shop.db");
    QFile keys(folder->filePath("keys.txt"));
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write((key + "\n" + QString(key).replace("0001", "0002") + "\n").toUtf8());
    keys.close();
    QProcess adding;
    adding.setProcessChannelMode(QProcess::ForwardedChannels);
    adding.start(QStringLiteral(SHOP_PATH), { "add-keys", "1", keys.fileName(), "--db", database });
    QVERIFY(adding.waitForFinished(30000));
    QCOMPARE(adding.exitCode(), 0);
    shop = std::make_unique<QProcess>();
    shop->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shop->start(QStringLiteral(SHOP_PATH),
        { "serve", "--host", "127.0.0.1", "--port", QString::number(shopPort), "--db", database, "--payments",
            folder->filePath("paysim/payments.json") });
    QString line;
    while (!line.startsWith("listening on ")) {
        QVERIFY2(shop->waitForReadyRead(20000), "the shop never said where it listens");
        line = QString::fromUtf8(shop->readLine()).trimmed();
    }
    QCOMPARE(line, QString("listening on http://127.0.0.1:%1").arg(shopPort));

    // The customer scans each code the pay page shows; the one of the chosen provider is opened and
    // paid on its page, with the button that page holds.
    const std::string scanPrefix = paysim->base() + "/scan/" + provider.toStdString() + "/";
    QStringList scanned;
    std::string paidNumber;
    QString payProblem;
    QDir(folder->path()).mkpath("qr");
    const Run bought = runClient({ "PURCHASE_DRIVER_PHONE=13900139000", "PURCHASE_DRIVER_METHOD=" + method,
                                     "PURCHASE_DRIVER_QR_DIR=" + folder->filePath("qr") },
        [&](const QString &step) {
            if (!step.startsWith("qr ") || !paidNumber.empty())
                return;
            const QList<QByteArray> codes = zbarDecode(QImage(step.mid(3)));
            if (codes.size() != 1) {
                payProblem = "no single QR code in " + step;
                return;
            }
            const std::string link = codes.first().toStdString();
            scanned << QString::fromStdString(link);
            if (link.rfind(scanPrefix, 0) != 0)
                return;
            httplib::Client phone("127.0.0.1", paysim->port());
            const std::string path = link.substr(paysim->base().size());
            const auto page = phone.Get(path);
            if (!page || page->status != 200 || page->body.find("<form method=\"post\">") == std::string::npos) {
                payProblem = "the scan page offers no payment";
                return;
            }
            const auto confirmed = phone.Post(path, "", "application/x-www-form-urlencoded");
            if (!confirmed || confirmed->status != 200 || confirmed->body.find("支付成功") == std::string::npos) {
                payProblem = "the scan page did not pay";
                return;
            }
            paidNumber = link.substr(scanPrefix.size());
        });
    QVERIFY2(payProblem.isEmpty(), qPrintable(payProblem));
    QVERIFY2(!paidNumber.empty(), qPrintable("no code of the provider was shown: " + scanned.join(", ")));
    QVERIFY2(bought.steps.size() >= 4, qPrintable(bought.steps.join('\n')));
    QCOMPARE(bought.steps.mid(0, 2), (QStringList { "pressed", "pay page" }));
    QCOMPARE(bought.steps.contains("chose wechat"), method == "wechat");
    // The key of the paid order, on the page of that order.
    const QString orderPage = bought.steps.last();
    QVERIFY2(orderPage.startsWith("order page ") && orderPage.contains(key)
            && orderPage.contains("订单号:" + QString::fromStdString(paidNumber)),
        qPrintable(bought.steps.join('\n')));
    QCOMPARE(bought.exitCode, 0);

    // Paid at the provider, and the shop acknowledged the provider's notification.
    const json trade = tradeAtSimulator(paysim->port(), paidNumber);
    QVERIFY(trade.is_object());
    QCOMPARE(trade["state"], json("paid"));
    const std::string tradeNo = trade["providerTradeNo"];
    QVERIFY(!tradeNo.empty() && tradeNo != paidNumber);
    bool delivered = false;
    for (const json &attempt : trade["attempts"])
        delivered = delivered || attempt["delivered"] == true;
    QVERIFY(delivered);

    // At the next start the order comes back under the number the payment app shows.
    const Run restarted = runClient({}, [](const QString &) {});
    QCOMPARE(restarted.steps.size(), 1);
    QVERIFY2(restarted.steps.at(0).startsWith("order page ") && restarted.steps.at(0).contains(key)
            && restarted.steps.at(0).contains("订单号:" + QString::fromStdString(tradeNo)),
        qPrintable(restarted.steps.join('\n')));
    QCOMPARE(restarted.exitCode, 0);
}

QTEST_GUILESS_MAIN(TestProviderPurchase)
#include "tst_providerpurchase.moc"
