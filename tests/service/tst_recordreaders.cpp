#include "answerlog.h"
#include "recordreaders.h"

#include <QtTest>

namespace {

QJsonDocument parse(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text));
}

// "null" for a null text, otherwise the text itself, so that null and empty differ in tables.
QString shown(const QString &text)
{
    return text.isNull() ? QStringLiteral("<null>") : text;
}

} // namespace

class TestRecordReaders : public QObject
{
    Q_OBJECT

private slots:
    void versionList_data();
    void versionList();
    void order_data();
    void order();
    void askOrder_data();
    void askOrder();
    void productInfo_data();
    void productInfo();
    void remoteConfig_data();
    void remoteConfig();
    void logMasksCardKeys();
};

void TestRecordReaders::versionList_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("url2s");
    QTest::addColumn<QStringList>("prices");

    QTest::newRow("strings, url2 missing")
        << QByteArray(R"([{"id":"7","name":"Pro","url":"u","price":"9.90","prePrice":"19","prePrice2":"29","diffPrice":"1"}])")
        << QStringList{"7"} << QStringList{"<null>"} << QStringList{"9.90"};
    QTest::newRow("numeric price reads null")
        << QByteArray(R"([{"id":"7","url2":"","price":9.9}])") << QStringList{"7"} << QStringList{""}
        << QStringList{"<null>"};
    QTest::newRow("object instead of array") << QByteArray(R"({"id":"7"})") << QStringList{} << QStringList{}
                                             << QStringList{};
    QTest::newRow("number element still counts")
        << QByteArray(R"([3,{"id":"8","url2":"x"}])") << QStringList{"<null>", "8"} << QStringList{"<null>", "x"}
        << QStringList{"<null>", "<null>"};
    QTest::newRow("not JSON") << QByteArray("<html>502</html>") << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("order preserved")
        << QByteArray(R"([{"id":"3"},{"id":"1"},{"id":"2"}])") << QStringList{"3", "1", "2"}
        << QStringList{"<null>", "<null>", "<null>"} << QStringList{"<null>", "<null>", "<null>"};
}

void TestRecordReaders::versionList()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, url2s);
    QFETCH(QStringList, prices);

    const QList<VersionItem> items = readVersionList(QJsonDocument::fromJson(body));
    QStringList gotIds, gotUrl2s, gotPrices;
    for (const VersionItem &item : items) {
        gotIds << shown(item.id);
        gotUrl2s << shown(item.url2);
        gotPrices << shown(item.price);
    }
    QCOMPARE(gotIds, ids);
    QCOMPARE(gotUrl2s, url2s);
    QCOMPARE(gotPrices, prices);
}

void TestRecordReaders::order_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("payStatus");
    QTest::addColumn<bool>("useCoupon");
    QTest::addColumn<QString>("cardamom");
    QTest::addColumn<QString>("cardamonId");
    QTest::addColumn<QString>("versionName");

    QTest::newRow("paid order")
        << QByteArray(R"({"id":"1","payStatus":1,"useCoupon":true,"cardamom":"K-1","cardamonId":"5","versionItem":{"name":"Pro"}})")
        << 1 << true << "K-1" << "5" << "Pro";
    QTest::newRow("payStatus as string") << QByteArray(R"({"payStatus":"1"})") << 0 << false << "<null>" << "<null>"
                                         << "<null>";
    QTest::newRow("payStatus fractional") << QByteArray(R"({"payStatus":1.5})") << 0 << false << "<null>"
                                          << "<null>" << "<null>";
    QTest::newRow("payStatus beyond 32 bits") << QByteArray(R"({"payStatus":4294967297})") << 0 << false
                                              << "<null>" << "<null>" << "<null>";
    QTest::newRow("useCoupon as number") << QByteArray(R"({"useCoupon":1})") << 0 << false << "<null>" << "<null>"
                                         << "<null>";
    QTest::newRow("empty card key is not null") << QByteArray(R"({"cardamom":""})") << 0 << false << "" << "<null>"
                                                << "<null>";
    QTest::newRow("card key null") << QByteArray(R"({"cardamom":null})") << 0 << false << "<null>" << "<null>"
                                   << "<null>";
    QTest::newRow("status answer's id key is not an order's")
        << QByteArray(R"({"cardamomId":"5"})") << 0 << false << "<null>" << "<null>" << "<null>";
    QTest::newRow("versionItem not an object") << QByteArray(R"({"versionItem":"Pro"})") << 0 << false << "<null>"
                                               << "<null>" << "<null>";
    QTest::newRow("not JSON") << QByteArray("Bad Gateway") << 0 << false << "<null>" << "<null>" << "<null>";
    QTest::newRow("array") << QByteArray(R"([{"payStatus":1}])") << 0 << false << "<null>" << "<null>"
                           << "<null>";
}

void TestRecordReaders::order()
{
    QFETCH(QByteArray, body);
    const Order order = readOrder(QJsonDocument::fromJson(body));
    QTEST(int(order.payStatus), "payStatus");
    QTEST(order.useCoupon, "useCoupon");
    QTEST(shown(order.cardamom), "cardamom");
    QTEST(shown(order.cardamonId), "cardamonId");
    QTEST(shown(order.versionItem.name), "versionName");
    QVERIFY2(order.productId.isNull(), "productId is the client's own and never read");
}

void TestRecordReaders::askOrder_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("effective");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("cardamom");
    QTest::addColumn<QString>("cardamomId");

    QTest::newRow("paid") << QByteArray(R"({"effective":true,"status":1,"cardamom":"K","cardamomId":"9"})") << true
                          << 1 << "K" << "9";
    QTest::newRow("order's id key is not a status answer's")
        << QByteArray(R"({"effective":true,"cardamonId":"9"})") << true << 0 << "<null>" << "<null>";
    QTest::newRow("effective as string") << QByteArray(R"({"effective":"true","status":2})") << false << 2
                                         << "<null>" << "<null>";
    QTest::newRow("empty card key") << QByteArray(R"({"cardamom":""})") << false << 0 << "" << "<null>";
    QTest::newRow("not JSON") << QByteArray("") << false << 0 << "<null>" << "<null>";
}

void TestRecordReaders::askOrder()
{
    QFETCH(QByteArray, body);
    const AskOrder answer = readAskOrder(QJsonDocument::fromJson(body));
    QTEST(answer.effective, "effective");
    QTEST(int(answer.status), "status");
    QTEST(shown(answer.cardamom), "cardamom");
    QTEST(shown(answer.cardamomId), "cardamomId");
}

void TestRecordReaders::productInfo_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("coupon1");
    QTest::addColumn<int>("coupon2");
    QTest::addColumn<QString>("scanPng");

    QTest::newRow("full") << QByteArray(R"({"id":"449","name":"Shop","coupon1":5,"coupon2":10,"scanPng":""})")
                          << "Shop" << 5 << 10 << "";
    QTest::newRow("coupons as strings") << QByteArray(R"({"name":"Shop","coupon1":"5","coupon2":2.5})") << "Shop"
                                        << 0 << 0 << "<null>";
    QTest::newRow("not JSON") << QByteArray("oops") << "<null>" << 0 << 0 << "<null>";
}

void TestRecordReaders::productInfo()
{
    QFETCH(QByteArray, body);
    const ProductInfo product = readProductInfo(QJsonDocument::fromJson(body));
    QTEST(shown(product.name), "name");
    QTEST(int(product.coupon1), "coupon1");
    QTEST(int(product.coupon2), "coupon2");
    QTEST(shown(product.scanPng), "scanPng");
}

void TestRecordReaders::remoteConfig_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("showKefuBtn");
    QTest::addColumn<QStringList>("texts"); // entries 1..11
    QTest::addColumn<int>("red1");

    QStringList eleven;
    for (int k = 1; k <= 11; ++k)
        eleven << QString();

    QStringList someTexts = eleven;
    someTexts[0] = "one";
    someTexts[10] = "eleven";
    QTest::newRow("entries 1 and 11, text12 ignored")
        << QByteArray(R"({"showKefuBtn":true,"text1":{"text":"one","r":255,"g":1,"b":2},)"
                      R"("text11":{"text":"eleven"},"text12":{"text":"twelve"}})")
        << true << someTexts << 255;
    QStringList firstOnly = eleven;
    firstOnly[0] = "one";
    QTest::newRow("entry that is a string")
        << QByteArray(R"({"text3":"three","text1":{"text":"one"}})") << false << firstOnly << 0;
    QTest::newRow("showKefuBtn as number") << QByteArray(R"({"showKefuBtn":1})") << false << eleven << 0;
    QTest::newRow("not an object") << QByteArray(R"([1,2])") << false << eleven << 0;
    QTest::newRow("not JSON") << QByteArray("<html>") << false << eleven << 0;
}

void TestRecordReaders::remoteConfig()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, texts);
    const RemoteConfig config = readRemoteConfig(QJsonDocument::fromJson(body));
    QTEST(config.showKefuBtn, "showKefuBtn");
    for (int k = 1; k <= 11; ++k)
        QVERIFY2(config.text(k).text == texts.at(k - 1),
                 qPrintable(QStringLiteral("entry %1 reads '%2'").arg(k).arg(config.text(k).text)));
    QTEST(int(config.text1.r), "red1");
}

void TestRecordReaders::logMasksCardKeys()
{
    const QJsonDocument answer = parse(
        R"({"cardamom":"SECRET-1","orderId":"42","list":[{"cardamom":"SECRET-2"}],"versionItem":{"cardamom":"SECRET-3"}})");
    const QByteArray logged = maskedForLog(answer).toJson();
    QVERIFY2(!logged.contains("SECRET"), logged.constData());
    QVERIFY2(logged.contains("\"42\""), "other values are logged as they are");

    // The answer itself is untouched: masking is for the log only.
    QCOMPARE(readOrder(answer).cardamom, QStringLiteral("SECRET-1"));
}

QTEST_GUILESS_MAIN(TestRecordReaders)
#include "tst_recordreaders.moc"
