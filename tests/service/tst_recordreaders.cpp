/*
 * Feeds JSON bodies to five record readers and checks what lands in each field, then checks that
 * the log copy of an answer hides its card keys. Each table row pairs a body with the expected
 * "field=value" list; the test function parses the body, calls its reader and flattens the result
 * with fieldsOf for the comparison. Many expected lists start from the record's empty list and
 * change only the fields the row is about, so a row also asserts that the other fields kept their
 * defaults. fieldsOf and the empty lists must agree in field order, because lists are compared by
 * position.
 */
#include "answerlog.h"
#include "recordreaders.h"

#include <QtTest>

namespace {

QJsonDocument parse(const char *text) { return QJsonDocument::fromJson(QByteArray(text)); }

// "<null>" for a null text, otherwise the text itself, so that null and empty differ in tables.
QString shown(const QString &text) { return text.isNull() ? QStringLiteral("<null>") : text; }

// Integers and string literals convert to bool before they convert to QString, so passing either
// to shown() lands here. A payStatus of 2 would read "true", which is why the callers format
// numbers with QString::number.
QString shown(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Each record is compared as the list of all its fields, "field=value" in field order, so that
// a field read from the wrong key shows up whichever field it is.
QStringList fieldsOf(const VersionItem &item, const QString &prefix = QString())
{
    // The prefix goes in front of each name, so the same eight entries serve a version in a list
    // ("0.id=7") and one inside an order ("versionItem.id=v7").
    return { prefix + "id=" + shown(item.id), prefix + "name=" + shown(item.name), prefix + "url=" + shown(item.url),
        prefix + "url2=" + shown(item.url2), prefix + "price=" + shown(item.price),
        prefix + "prePrice=" + shown(item.prePrice), prefix + "prePrice2=" + shown(item.prePrice2),
        prefix + "diffPrice=" + shown(item.diffPrice) };
}

// A field added to the record has to be added here and to noOrder at the same position; until then
// no row notices what the reader puts into it.
QStringList fieldsOf(const Order &order)
{
    QStringList fields { "id=" + shown(order.id), "orderId=" + shown(order.orderId),
        "aliOrderId=" + shown(order.aliOrderId), "payStatus=" + QString::number(order.payStatus),
        "qrc=" + shown(order.qrc), "useCoupon=" + shown(order.useCoupon) };
    // The version's eight entries sit between useCoupon and payModel, and noOrder holds them at
    // the same place.
    fields << fieldsOf(order.versionItem, "versionItem.");
    // cardamonId, with an n, is the order's own spelling; the status answer's field is cardamomId.
    // The two names are kept apart on purpose by rows in both tables.
    fields << "payModel=" + shown(order.payModel) << "cardamom=" + shown(order.cardamom)
           << "cardamonId=" + shown(order.cardamonId) << "tel=" + shown(order.tel)
           << "productId=" + shown(order.productId);
    return fields;
}

QStringList fieldsOf(const AskOrder &answer)
{
    QStringList fields { "effective=" + shown(answer.effective), "status=" + QString::number(answer.status),
        "orderId=" + shown(answer.orderId), "cardamom=" + shown(answer.cardamom),
        "cardamomId=" + shown(answer.cardamomId) };
    // Here only tel follows the version's entries. A row may still name tel before them, since
    // with() finds its target by name.
    fields << fieldsOf(answer.versionItem, "versionItem.");
    fields << "tel=" + shown(answer.tel);
    return fields;
}

QStringList fieldsOf(const ProductInfo &product)
{
    return { "id=" + shown(product.id), "icon=" + shown(product.icon), "name=" + shown(product.name),
        "backgroundImage=" + shown(product.backgroundImage), "serviceContent=" + shown(product.serviceContent),
        "installContent=" + shown(product.installContent), "customServiceUrl=" + shown(product.customServiceUrl),
        "customServiceUrl2=" + shown(product.customServiceUrl2), "payModel=" + shown(product.payModel),
        "coupon1=" + QString::number(product.coupon1), "coupon2=" + QString::number(product.coupon2),
        "couponPng=" + shown(product.couponPng), "scanPng=" + shown(product.scanPng) };
}

// The two-string arg() fills %1 and %2 in one pass, then the numbers take %3 to %5 in turn. Text
// "one" with colour 255, 1, 2 under the name text1 gives "text1=one (255,1,2)". A text holding a
// marker such as %1 would catch one of the numbers, so the rows use texts without percent signs.
QString entry(const QString &name, const ConfigText &text)
{
    // Only "empty" is promised for a missing entry's text, so null and empty are not told apart here.
    return QStringLiteral("%1=%2 (%3,%4,%5)").arg(name, text.text).arg(text.r).arg(text.g).arg(text.b);
}

// The named members, not text(k), so that a wrong entry behind the accessor shows up too.
QStringList fieldsOf(const RemoteConfig &config)
{
    // The entries run in numeric order, text1 to text11, which is also the order in which
    // remoteConfig_data's loop builds its expected list.
    return { "showKefuBtn=" + shown(config.showKefuBtn), entry("text1", config.text1), entry("text2", config.text2),
        entry("text3", config.text3), entry("text4", config.text4), entry("text5", config.text5),
        entry("text6", config.text6), entry("text7", config.text7), entry("text8", config.text8),
        entry("text9", config.text9), entry("text10", config.text10), entry("text11", config.text11) };
}

// What each record holds when nothing was read into it.
const QStringList noVersion { "id=<null>", "name=<null>", "url=<null>", "url2=<null>", "price=<null>",
    "prePrice=<null>", "prePrice2=<null>", "diffPrice=<null>" };
// Nineteen entries: six of the order, eight of its version, then five more of the order. It is
// also the whole expectation for bodies that are not an object or hold only values of the wrong
// type.
const QStringList noOrder { "id=<null>", "orderId=<null>", "aliOrderId=<null>", "payStatus=0", "qrc=<null>",
    "useCoupon=false", "versionItem.id=<null>", "versionItem.name=<null>", "versionItem.url=<null>",
    "versionItem.url2=<null>", "versionItem.price=<null>", "versionItem.prePrice=<null>",
    "versionItem.prePrice2=<null>", "versionItem.diffPrice=<null>", "payModel=<null>", "cardamom=<null>",
    "cardamonId=<null>", "tel=<null>", "productId=<null>" };
const QStringList noAskOrder { "effective=false", "status=0", "orderId=<null>", "cardamom=<null>", "cardamomId=<null>",
    "versionItem.id=<null>", "versionItem.name=<null>", "versionItem.url=<null>", "versionItem.url2=<null>",
    "versionItem.price=<null>", "versionItem.prePrice=<null>", "versionItem.prePrice2=<null>",
    "versionItem.diffPrice=<null>", "tel=<null>" };
const QStringList noProduct { "id=<null>", "icon=<null>", "name=<null>", "backgroundImage=<null>",
    "serviceContent=<null>", "installContent=<null>", "customServiceUrl=<null>", "customServiceUrl2=<null>",
    "payModel=<null>", "coupon1=0", "coupon2=0", "couponPng=<null>", "scanPng=<null>" };
// A missing entry shows as a name, no text and three zeros, so an entry that has a text but no
// colour differs from it only in the text.
const QStringList noConfig { "showKefuBtn=false", "text1= (0,0,0)", "text2= (0,0,0)", "text3= (0,0,0)",
    "text4= (0,0,0)", "text5= (0,0,0)", "text6= (0,0,0)", "text7= (0,0,0)", "text8= (0,0,0)", "text9= (0,0,0)",
    "text10= (0,0,0)", "text11= (0,0,0)" };

// fields with the given "field=value" entries in place of the ones of the same field. A field
// that is not there is appended, so that the comparison fails on the test's own slip.
QStringList with(QStringList fields, const QStringList &given)
{
    // fields is a by-value copy, so the shared empty lists stay as they are. If given names a
    // field twice, the later entry wins.
    for (const QString &field : given) {
        // section() cuts at the first '=', so a value may hold more of them. Putting the '=' back
        // on makes the match exact: "url=" does not hit "url2=...", and "text1=" hits neither
        // text10 nor text11.
        const QString name = field.section('=', 0, 0) + '=';
        const auto found = std::find_if(
            fields.begin(), fields.end(), [&name](const QString &known) { return known.startsWith(name); });
        if (found == fields.end())
            fields << QStringLiteral("no such field: ") + field;
        else
            *found = field;
    }
    // Entries were replaced where they stood, so the result keeps the order of fieldsOf whatever
    // order given had.
    return fields;
}

// The fields of the version at position index of a list.
QStringList listed(int index, const QStringList &given)
{
    // The index goes on after with() has run, so callers name fields without it: listed(1, {
    // "id=8" }) gives "1.id=8", "1.name=<null>" and so on for all eight fields. versionList()
    // builds the same "index." prefix.
    QStringList fields;
    for (const QString &field : with(noVersion, given))
        fields << QString::number(index) + '.' + field;
    return fields;
}

// A version object carrying every key, each with its own value.
const char fullVersion[] = R"({"id":"v7","name":"Pro","url":"http://dl.example/pro","url2":"http://dl.example/pro2",)"
                           R"("price":"99.00","prePrice":"129.00","prePrice2":"159.00","diffPrice":"30.00"})";
// Must be changed together with fullVersion. No two fields share a value, and none is a default,
// so both a swapped key and an unread one show up.
const QStringList fullVersionFields { "id=v7", "name=Pro", "url=http://dl.example/pro", "url2=http://dl.example/pro2",
    "price=99.00", "prePrice=129.00", "prePrice2=159.00", "diffPrice=30.00" };

// Adds the prefix that the order and status overloads of fieldsOf pass for their version. If the
// two spellings differed, with() would find no match and append "no such field" entries.
QStringList nested(const QStringList &fields)
{
    QStringList prefixed;
    for (const QString &field : fields)
        prefixed << QStringLiteral("versionItem.") + field;
    return prefixed;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for the slot of the same name, which then runs once per
// row.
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
    // QFETCH looks columns up by name and type at run time, so the names and types here must match
    // those in versionList().
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("fields"); // every field of every version, "index.field=value"

    // The first operand has to be a QByteArray: "[" and fullVersion are both plain character
    // arrays, which cannot be added to each other.
    QTest::newRow("every key") << QByteArray("[") + fullVersion + "]" << listed(0, fullVersionFields);
    QTest::newRow("strings, url2 missing")
        << QByteArray(
               R"([{"id":"7","name":"Pro","url":"u","price":"9.90","prePrice":"19","prePrice2":"29","diffPrice":"1"}])")
        << listed(0, { "id=7", "name=Pro", "url=u", "price=9.90", "prePrice=19", "prePrice2=29", "diffPrice=1" });
    // The price is a JSON number, not a string, and is expected to be left null rather than turned
    // into text.
    QTest::newRow("numeric price reads null")
        << QByteArray(R"([{"id":"7","url2":"","price":9.9}])") << listed(0, { "id=7", "url2=" });
    // The list is empty, not one version long: a lone object is not taken as a list of one.
    QTest::newRow("object instead of array") << QByteArray(R"({"id":"7"})") << QStringList {};
    // The 3 is expected to yield a version with all fields null at index 0, so the object after it
    // keeps index 1, its place in the array.
    QTest::newRow("number element still counts")
        << QByteArray(R"([3,{"id":"8","url2":"x"}])") << listed(0, {}) + listed(1, { "id=8", "url2=x" });
    QTest::newRow("not JSON") << QByteArray("<html>502</html>") << QStringList {};
    QTest::newRow("order preserved") << QByteArray(R"([{"id":"3"},{"id":"1"},{"id":"2"}])")
                                     << listed(0, { "id=3" }) + listed(1, { "id=1" }) + listed(2, { "id=2" });
}

void TestRecordReaders::versionList()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, fields);

    const QList<VersionItem> items = readVersionList(QJsonDocument::fromJson(body));
    // All versions go into one flat list, so the comparison covers the count too: one version more
    // or less changes its length by eight entries.
    QStringList read;
    for (int i = 0; i < items.size(); ++i)
        read << fieldsOf(items.at(i), QString::number(i) + '.');
    QCOMPARE(read, fields);
}

void TestRecordReaders::order_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("fields");

    // The values differ from the defaults as well as from each other, such as payStatus 1 against
    // 0 and useCoupon true against false, so a key that is never read cannot pass.
    const QByteArray everyKey
        = R"({"id":"17","orderId":"A17","aliOrderId":"ALI17","payStatus":1,"qrc":"https://qr.example/17",)"
          R"("useCoupon":true,"payModel":"2","cardamom":"K-17","cardamonId":"C17","tel":"13800138000",)"
          R"("versionItem":)"
        + QByteArray(fullVersion) + "}";
    // The body has no productId, so that entry keeps the <null> it has in noOrder.
    const QStringList everyField = with(noOrder,
        QStringList { "id=17", "orderId=A17", "aliOrderId=ALI17", "payStatus=1", "qrc=https://qr.example/17",
            "useCoupon=true", "payModel=2", "cardamom=K-17", "cardamonId=C17", "tel=13800138000" }
            + nested(fullVersionFields));
    QTest::newRow("every key") << everyKey << everyField;
    // In this row and the next three, a value of the wrong type or range leaves the field at its
    // default, 0 or false, instead of being converted.
    QTest::newRow("payStatus as string") << QByteArray(R"({"payStatus":"1"})") << noOrder;
    QTest::newRow("payStatus fractional") << QByteArray(R"({"payStatus":1.5})") << noOrder;
    // 4294967297 is 2^32 + 1. Cut down to 32 bits it would read as 1, a plausible status; the
    // expected value is 0.
    QTest::newRow("payStatus beyond 32 bits") << QByteArray(R"({"payStatus":4294967297})") << noOrder;
    QTest::newRow("useCoupon as number") << QByteArray(R"({"useCoupon":1})") << noOrder;
    QTest::newRow("empty card key is not null") << QByteArray(R"({"cardamom":""})") << with(noOrder, { "cardamom=" });
    QTest::newRow("card key null") << QByteArray(R"({"cardamom":null})") << noOrder;
    // One letter apart: cardamomId belongs to the status answer and must not fill the order's
    // cardamonId. askOrder_data has the reverse row.
    QTest::newRow("status answer's id key is not an order's") << QByteArray(R"({"cardamomId":"5"})") << noOrder;
    QTest::newRow("versionItem not an object") << QByteArray(R"({"versionItem":"Pro"})") << noOrder;
    QTest::newRow("not JSON") << QByteArray("Bad Gateway") << noOrder;
    // The element is a valid object with payStatus 1, so a reader that unpacked the array would
    // show 1 instead of 0.
    QTest::newRow("array") << QByteArray(R"([{"payStatus":1}])") << noOrder;
}

void TestRecordReaders::order()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, fields);
    QCOMPARE(fieldsOf(readOrder(QJsonDocument::fromJson(body))), fields);
}

void TestRecordReaders::askOrder_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("fields");

    const QByteArray everyKey
        = R"({"effective":true,"status":1,"orderId":"A18","cardamom":"K-18","cardamomId":"C18","tel":"13900139000",)"
          R"("versionItem":)"
        + QByteArray(fullVersion) + "}";
    // tel is given before the version's entries although noAskOrder has it last; with() matches by
    // name, so this does no harm.
    const QStringList everyField = with(noAskOrder,
        QStringList {
            "effective=true", "status=1", "orderId=A18", "cardamom=K-18", "cardamomId=C18", "tel=13900139000" }
            + nested(fullVersionFields));
    QTest::newRow("every key") << everyKey << everyField;
    // effective is set to true so that the row proves the object was read and only the order's key
    // was passed over.
    QTest::newRow("order's id key is not a status answer's")
        << QByteArray(R"({"effective":true,"cardamonId":"9"})") << with(noAskOrder, { "effective=true" });
    // status 2 is still read, so a field of the wrong type does not discard the rest of the
    // answer.
    QTest::newRow("effective as string") << QByteArray(R"({"effective":"true","status":2})")
                                         << with(noAskOrder, { "status=2" });
    QTest::newRow("empty card key") << QByteArray(R"({"cardamom":""})") << with(noAskOrder, { "cardamom=" });
    QTest::newRow("not JSON") << QByteArray("") << noAskOrder;
}

void TestRecordReaders::askOrder()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, fields);
    QCOMPARE(fieldsOf(readAskOrder(QJsonDocument::fromJson(body))), fields);
}

void TestRecordReaders::productInfo_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("fields");

    const QByteArray everyKey = R"({"id":"449","icon":"http://img.example/icon.png","name":"Shop",)"
                                R"("backgroundImage":"http://img.example/bg.png","serviceContent":"service",)"
                                R"("installContent":"install","customServiceUrl":"http://kf.example/1",)"
                                R"("customServiceUrl2":"http://kf.example/2","payModel":"3","coupon1":5,)"
                                R"("coupon2":10,"couponPng":"http://img.example/gift.png",)"
                                R"("scanPng":"http://img.example/scan.png"})";
    // Written out in full and not through with(), so the entries must stand in the order of
    // fieldsOf(const ProductInfo &).
    const QStringList everyField { "id=449", "icon=http://img.example/icon.png", "name=Shop",
        "backgroundImage=http://img.example/bg.png", "serviceContent=service", "installContent=install",
        "customServiceUrl=http://kf.example/1", "customServiceUrl2=http://kf.example/2", "payModel=3", "coupon1=5",
        "coupon2=10", "couponPng=http://img.example/gift.png", "scanPng=http://img.example/scan.png" };
    QTest::newRow("every key") << everyKey << everyField;
    QTest::newRow("empty scan picture") << QByteArray(R"({"id":"449","name":"Shop","scanPng":""})")
                                        << with(noProduct, { "id=449", "name=Shop", "scanPng=" });
    // One coupon is a string, the other a fraction; both are expected to stay 0, neither parsed
    // nor rounded.
    QTest::newRow("coupons as strings") << QByteArray(R"({"name":"Shop","coupon1":"5","coupon2":2.5})")
                                        << with(noProduct, { "name=Shop" });
    QTest::newRow("not JSON") << QByteArray("oops") << noProduct;
}

void TestRecordReaders::productInfo()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, fields);
    QCOMPARE(fieldsOf(readProductInfo(QJsonDocument::fromJson(body))), fields);
}

void TestRecordReaders::remoteConfig_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("fields");

    // Every entry with its own text and colour, so that entries read into each other's places differ.
    QByteArray everyEntry = R"({"showKefuBtn":true)";
    // showKefuBtn comes first here because fieldsOf puts it first; the loop then appends the
    // eleven entries behind it.
    QStringList everyField { "showKefuBtn=true" };
    for (int k = 1; k <= 11; ++k) {
        // The first arg() replaces both %1 markers, in the key and in the text. Entry 1 gets the
        // colour 11, 101, 201 and entry 11 gets 21, 111, 211; the three ranges never meet, so
        // swapped colour parts show up as well as swapped entries.
        everyEntry += QStringLiteral(R"(,"text%1":{"text":"第%1条","r":%2,"g":%3,"b":%4})")
                          .arg(k)
                          .arg(10 + k)
                          .arg(100 + k)
                          .arg(200 + k)
                          .toUtf8();
        everyField << QStringLiteral("text%1=第%1条 (%2,%3,%4)").arg(k).arg(10 + k).arg(100 + k).arg(200 + k);
    }
    everyEntry += "}";
    QTest::newRow("every key") << everyEntry << everyField;
    // text11 has no colour and is expected with zeros. text12 has no counterpart in the expected
    // list; the row checks that its text does not end up in one of the eleven entries.
    QTest::newRow("entries 1 and 11, text12 ignored")
        << QByteArray(R"({"showKefuBtn":true,"text1":{"text":"one","r":255,"g":1,"b":2},)"
                      R"("text11":{"text":"eleven"},"text12":{"text":"twelve"}})")
        << with(noConfig, { "showKefuBtn=true", "text1=one (255,1,2)", "text11=eleven (0,0,0)" });
    // text3 is a plain string and keeps its default, while text1 in the same body is still read.
    QTest::newRow("entry that is a string")
        << QByteArray(R"({"text3":"three","text1":{"text":"one"}})") << with(noConfig, { "text1=one (0,0,0)" });
    QTest::newRow("showKefuBtn as number") << QByteArray(R"({"showKefuBtn":1})") << noConfig;
    QTest::newRow("not an object") << QByteArray(R"([1,2])") << noConfig;
    QTest::newRow("not JSON") << QByteArray("<html>") << noConfig;
}

void TestRecordReaders::remoteConfig()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, fields);
    QCOMPARE(fieldsOf(readRemoteConfig(QJsonDocument::fromJson(body))), fields);
}

// The card key stands at three depths: at the top, in an object inside an array, and in a nested
// object. Masking only the top level would leave two of them in the log.
void TestRecordReaders::logMasksCardKeys()
{
    const QJsonDocument answer = parse(
        R"({"cardamom":"SECRET-1","orderId":"42","list":[{"cardamom":"SECRET-2"}],"versionItem":{"cardamom":"SECRET-3"}})");
    const QByteArray logged = maskedForLog(answer).toJson();
    // The three keys share the word SECRET, so one search covers them, and a failure prints the
    // logged text to show which one got through.
    QVERIFY2(!logged.contains("SECRET"), logged.constData());
    QVERIFY2(logged.contains("\"42\""), "other values are logged as they are");

    // The answer itself is untouched: masking is for the log only.
    QCOMPARE(readOrder(answer).cardamom, QStringLiteral("SECRET-1"));
}

// Guiless because the readers and the masking are tested without windows or images; a core
// application object is enough. The .moc include has to follow since the Q_OBJECT class is defined
// in this source file.
QTEST_GUILESS_MAIN(TestRecordReaders)
#include "tst_recordreaders.moc"
