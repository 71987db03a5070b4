/*
 * Starts the shop program as a child process on a port the system picks, points the client's URL
 * building at it, and then talks to it over HTTP through the client's own request functions and
 * record readers. One test reads the catalogue; the other follows one order from an empty lookup
 * through creation, payment and status query to two ways of finding it again. Both share the
 * process and database that initTestCase sets up, so nothing can be fetched before it has read the
 * shop's address. The lookup worker runs in the global thread pool, and its signals are gathered
 * into a plain result.
 */
#include "createorderrunner.h"
#include "qrimage.h"
#include "recordreaders.h"
#include "shopclient.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <httplib.h>

namespace {

// The worker and the order requests must use the same number: the last lookup finds the order by
// it.
const QString phone = QStringLiteral("13800138000");

// Record is named by the caller and Reader is deduced, so a reader function can be passed by its
// name alone.
template<typename Record, typename Reader>
Record fetch(const QString &url, Reader reader)
{
    return getJson(url, [&](const QJsonDocument &document) { return reader(document); });
}

// With version "v1" and payModel "1" the query ends in
// "&versionId=v1&useCoupon=false&useCoupon2=false&payModel=1". payModel goes in unencoded, so it
// must hold plain characters.
QString orderUrl(const QString &versionId, const QString &payModel, bool coupon = false, bool coupon2 = false)
{
    return createUrl(QStringLiteral("/public/order.json")) + "?phone=" + percentEncoded(phone)
        + "&versionId=" + percentEncoded(versionId) + "&useCoupon=" + (coupon ? "true" : "false")
        + "&useCoupon2=" + (coupon2 ? "true" : "false") + "&payModel=" + payModel;
}

// toPay counts signals, while toOrder keeps the order each signal carried, so a test can check
// both the route taken and its content.
struct LookupOutcome
{
    int toPay = 0;
    QList<Order> toOrder;
};

// Runs the phone lookup worker to its end and collects where it sends the customer.
LookupOutcome runLookup(const VersionItem &version)
{
    CreateOrderRunner runner(phone, version);
    // The runner lives on the stack; with auto-deletion on, the pool would delete it a second
    // time.
    runner.setAutoDelete(false);
    QSignalSpy toPay(&runner, &CreateOrderRunner::gotoPayPage);
    QSignalSpy toOrder(&runner, &CreateOrderRunner::gotoOrderPage);
    QThreadPool::globalInstance()->start(&runner);
    // Waiting here keeps the runner and the spies alive until the worker has ended; events queued
    // for this thread are then delivered before the counts are read.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    LookupOutcome outcome;
    outcome.toPay = toPay.count();
    for (const QList<QVariant> &arguments : toOrder)
        outcome.toOrder << arguments.first().value<Order>();
    return outcome;
}

} // namespace

// The client's readers and requests against the sandbox shop program: a purchase from lookup to
// the restored order, with the shop as the only peer.
class TestPurchaseThroughShop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void catalogueReadsIntoRecords();
    void purchaseFromLookupToRestoredOrder();

private:
    // Members are destroyed in reverse order, so the process object goes before the folder that
    // holds its database.
    QTemporaryDir data;
    QProcess shop;
};

void TestPurchaseThroughShop::initTestCase()
{
    QVERIFY(data.isValid());
    // Port 0 lets the system choose a free port, so the real one is known only from the line the
    // shop prints.
    shop.start(QStringLiteral(SHOP_PATH), {"serve", "--host", "127.0.0.1", "--port", "0", "--db",
                                           data.filePath("shop.db")});
    QVERIFY(shop.waitForStarted());
    QString line;
    while (!line.startsWith("listening on ")) {
        QVERIFY2(shop.waitForReadyRead(10000), "the shop never said where it listens");
        line = QString::fromUtf8(shop.readLine()).trimmed();
    }
    const QUrl base(line.mid(int(qstrlen("listening on "))));
    qputenv("QUILLMERE_BOOTSTRAP_HOST", QStringLiteral("127.0.0.1:%1").arg(base.port()).toUtf8());
}

void TestPurchaseThroughShop::cleanupTestCase()
{
    shop.terminate();
    shop.waitForFinished(5000);
}

void TestPurchaseThroughShop::catalogueReadsIntoRecords()
{
    const RemoteConfig config
        = fetch<RemoteConfig>(createUrl("/public/config?key=exe_config"), readRemoteConfig);
    for (int k = 1; k <= 11; ++k)
        QVERIFY2(!config.text(k).text.isEmpty(), qPrintable(QStringLiteral("text%1 is empty").arg(k)));

    const ProductInfo product
        = fetch<ProductInfo>(createUrl("/public/product.json") + "?id=" + PRODUCT_ID, readProductInfo);
    QCOMPARE(product.id, PRODUCT_ID);
    QVERIFY(!product.name.isEmpty());
    QVERIFY(product.coupon1 > 0);
    for (const QString &picture : {product.icon, product.backgroundImage, product.couponPng, product.scanPng}) {
        // Decoding the bytes proves that each link leads to a picture, which a successful answer
        // alone would not.
        const QImage image = QImage::fromData(getBytes(picture, [](const QByteArray &bytes) { return bytes; }));
        QVERIFY2(!image.isNull(), qPrintable(picture));
    }

    const QList<VersionItem> versions
        = fetch<QList<VersionItem>>(createUrl("/public/version_list.json") + "?id=" + PRODUCT_ID, readVersionList);
    QVERIFY(versions.size() >= 2);
    for (const VersionItem &version : versions) {
        QVERIFY(!version.id.isEmpty());
        QVERIFY(!version.name.isEmpty());
        QVERIFY2(!version.price.isEmpty(), "prices travel as strings");
    }
}

void TestPurchaseThroughShop::purchaseFromLookupToRestoredOrder()
{
    const QList<VersionItem> versions
        = fetch<QList<VersionItem>>(createUrl("/public/version_list.json") + "?id=" + PRODUCT_ID, readVersionList);
    const VersionItem version = versions.first();

    // No paid order yet: the lookup worker sends the customer to payment.
    const LookupOutcome before = runLookup(version);
    QCOMPARE(before.toPay, 1);
    QVERIFY(before.toOrder.isEmpty());

    // This request creates the order; the paid state, the key and the order number checked below
    // all belong to it.
    const Order created = fetch<Order>(orderUrl(version.id, "1"), readOrder);
    QVERIFY(!created.id.isEmpty());
    QCOMPARE(created.payStatus, 0);
    QVERIFY(created.qrc.startsWith("http://127.0.0.1:"));
    QVERIFY2(!qrImage(created.qrc).isNull(), "the payment link fits the pay page's QR code");

    const QString askUrl = createUrl("/public/askOrder.json") + "?id=" + percentEncoded(created.id);
    AskOrder status = fetch<AskOrder>(askUrl, readAskOrder);
    QVERIFY(status.effective);
    QCOMPARE(status.status, 0);

    // The customer confirms on the shop's pay page, as a phone would after scanning.
    const QUrl payLink(created.qrc);
    httplib::Client payer("127.0.0.1", payLink.port());
    // The client already holds host and port, so just the path of the link is posted. The result
    // is null when no answer came, hence the check before its status is read.
    const auto paid = payer.Post(payLink.path().toStdString(), "", "application/x-www-form-urlencoded");
    QVERIFY(paid);
    QVERIFY2(paid->status < 400, paid->body.c_str());

    status = fetch<AskOrder>(askUrl, readAskOrder);
    QCOMPARE(status.status, 1);
    QVERIFY(!status.cardamom.isEmpty());
    QVERIFY(!status.cardamomId.isEmpty());
    QCOMPARE(status.tel, phone);
    QCOMPARE(status.versionItem.id, version.id);

    // Asking again after payment must return the same order, now paid, and not a new one: orderId
    // is compared with the one first created.
    const Order found = fetch<Order>(orderUrl(version.id, "9527"), readOrder);
    QCOMPARE(found.payStatus, 1);
    QCOMPARE(found.cardamom, status.cardamom);
    QCOMPARE(found.orderId, created.orderId);

    // This query takes orderId, whereas the status query above took id; the two fields are not
    // interchangeable.
    const Order restored = fetch<Order>(
        createUrl("/public/queryByOrderNumber") + "?id=" + percentEncoded(created.orderId), readOrder);
    QCOMPARE(restored.payStatus, 1);
    QCOMPARE(restored.cardamonId, status.cardamomId);

    // Now the lookup worker finds the paid order instead of asking for payment again.
    const LookupOutcome after = runLookup(version);
    QCOMPARE(after.toPay, 0);
    QCOMPARE(after.toOrder.size(), 1);
    QCOMPARE(after.toOrder.first().cardamom, status.cardamom);
}

QTEST_GUILESS_MAIN(TestPurchaseThroughShop)
#include "tst_purchasethroughshop.moc"
