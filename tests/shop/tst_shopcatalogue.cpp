/*
 * Checks how prices are read and written, that a catalogue with one mistake is refused with a
 * message pointing at it, and that the demo catalogue loads. The refusal rows share one good
 * catalogue: a row names a place in it by JSON pointer and the value to put there, and the slot
 * applies that one change, parses the result and searches the error text. Parsed prices are
 * compared as whole cents, so no floating-point rounding takes part.
 */
#include "catalogue.h"

#include <QtTest>

#include <stdexcept>

// The operator edits the catalogue by hand: a mistake must stop the shop with a message that
// names the place, not sell at a wrong price.
class TestShopCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void prices_data();
    void prices();
    void rejectsBrokenCatalogues_data();
    void rejectsBrokenCatalogues();
    void demoCatalogueLoads();
};

namespace {

// The base of the refusal rows, with just one version, at index 0. Its icon.png has to exist in
// the folder given to Catalogue::parse(), which is why the slot creates that file.
const char *const goodCatalogue = R"json({
    "product": {"id": "449", "name": "商品", "icon": "icon.png", "payModel": "1", "coupon1": 10, "coupon2": 15},
    "versions": [{"id": "1", "name": "标准版", "url": "https://download.example/1", "price": "39.90"}]
})json";

} // namespace

void TestShopCatalogue::prices_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("cents"); // -1: refused
    QTest::addColumn<QString>("formatted");

    QTest::newRow("two decimals") << QString("39.90") << qint64(3990) << QString("39.90");
    QTest::newRow("one decimal") << QString("39.9") << qint64(3990) << QString("39.90");
    QTest::newRow("whole yuan") << QString("15") << qint64(1500) << QString("15.00");
    QTest::newRow("cents only") << QString("0.05") << qint64(5) << QString("0.05");
    QTest::newRow("three decimals") << QString("1.999") << qint64(-1) << QString();
    QTest::newRow("point without decimals") << QString("39.") << qint64(-1) << QString();
    QTest::newRow("negative") << QString("-1.00") << qint64(-1) << QString();
    QTest::newRow("exponent") << QString("1e3") << qint64(-1) << QString();
    QTest::newRow("ten digits of yuan") << QString("1234567890") << qint64(-1) << QString();
    QTest::newRow("empty") << QString() << qint64(-1) << QString();
}

// A row's -1 in cents means that parsePrice() must return nothing. For accepted text the amount is
// formatted again, which need not give the text back: "39.9" becomes 3990 and then "39.90".
void TestShopCatalogue::prices()
{
    QFETCH(QString, text);
    QFETCH(qint64, cents);
    QFETCH(QString, formatted);

    const auto parsed = shop::parsePrice(text.toStdString());
    QCOMPARE(parsed.has_value(), cents >= 0);
    if (parsed) {
        QCOMPARE(qint64(*parsed), cents);
        QCOMPARE(QString::fromStdString(shop::formatPrice(*parsed)), formatted);
    }
}

// The values are JSON text, so quotes decide the type: for the pay model a bare 1 is a number and
// is refused, where the good catalogue has the string.
void TestShopCatalogue::rejectsBrokenCatalogues_data()
{
    QTest::addColumn<QString>("pointer"); // JSON pointer of the value to replace
    QTest::addColumn<QString>("value"); // JSON text; empty removes the value
    QTest::addColumn<QString>("message"); // part of the error the operator sees

    QTest::newRow("no product id") << QString("/product/id") << QString() << QString("\"id\" is missing");
    QTest::newRow("product id with a space") << QString("/product/id") << QString("\"44 9\"") << QString("\"id\"");
    QTest::newRow("pay model 7") << QString("/product/payModel") << QString("\"7\"") << QString("payModel");
    QTest::newRow("pay model as a number") << QString("/product/payModel") << QString("1") << QString("payModel");
    QTest::newRow("negative coupon") << QString("/product/coupon1") << QString("-5") << QString("coupon1");
    QTest::newRow("coupon as text") << QString("/product/coupon2") << QString("\"15\"") << QString("coupon2");
    QTest::newRow("no versions") << QString("/versions") << QString("[]") << QString("versions");
    QTest::newRow("price as a number") << QString("/versions/0/price") << QString("39.9") << QString("price");
    QTest::newRow("price of zero") << QString("/versions/0/price") << QString("\"0.00\"") << QString("price");
    QTest::newRow("price with comma") << QString("/versions/0/price") << QString("\"39,90\"") << QString("price");
    // Index 1 is one past the only version, so nlohmann appends the object there and the list has
    // id 1 twice.
    QTest::newRow("same version twice") << QString("/versions/1")
                                        << QString(R"({"id": "1", "name": "x", "url": "u", "price": "1"})")
                                        << QString("appears twice");
    QTest::newRow("unknown delivery") << QString("/versions/0/delivery") << QString("\"mail\"") << QString("delivery");
    QTest::newRow("picture outside the folder")
        << QString("/product/icon") << QString("\"../secret.png\"") << QString("icon");
    QTest::newRow("picture that is not there")
        << QString("/product/icon") << QString("\"missing.png\"") << QString("missing.png");
    QTest::newRow("text entry as a string")
        << QString("/config/text3") << QString("\"hello\"") << QString("config.text3");
    // The good catalogue has no config; assigning through the pointer creates it along with text1.
    // Only r is out of range, by one.
    QTest::newRow("colour above 255") << QString("/config/text1")
                                      << QString(R"({"text": "t", "r": 256, "g": 0, "b": 0})")
                                      << QString("config.text1");
}

void TestShopCatalogue::rejectsBrokenCatalogues()
{
    QFETCH(QString, pointer);
    QFETCH(QString, value);
    QFETCH(QString, message);

    QTemporaryDir folder;
    QFile icon(folder.filePath("icon.png"));
    QVERIFY(icon.open(QIODevice::WriteOnly));
    icon.write("png");
    icon.close();

    auto document = nlohmann::json::parse(goodCatalogue);
    const nlohmann::json::json_pointer where(pointer.toStdString());
    // Removal needs the parent: for /product/id the parent is /product and the key to erase is id.
    // The other branch also creates what is not there yet.
    if (value.isEmpty())
        document[where.parent_pointer()].erase(where.back());
    else
        document[where] = nlohmann::json::parse(value.toStdString());

    // Stays empty when parse() throws nothing, which fails the check below because no row has an
    // empty message.
    QString error;
    try {
        shop::Catalogue::parse(document.dump(), folder.path().toStdString());
    } catch (const std::exception &e) {
        error = QString::fromStdString(e.what());
    }
    QVERIFY2(error.contains(message), qPrintable("error: " + error));

    // The unchanged catalogue loads, so the row's change is what broke it.
    QVERIFY(shop::Catalogue::parse(goodCatalogue, folder.path().toStdString()).version("1"));
}

void TestShopCatalogue::demoCatalogueLoads()
{
    const auto catalogue = shop::Catalogue::load(shop::demoCataloguePath());
    QCOMPARE(QString::fromStdString(catalogue.productId()), QString("449"));
    QVERIFY2(catalogue.demoKeysPerVersion() > 0, "the demo sells out of the box");
    bool keys = false;
    bool links = false;
    // The conditional picks the variable to set, so after the loop keys and links tell whether
    // each kind occurred at least once.
    for (const auto &version : catalogue.versions()) {
        (version.cardKeys ? keys : links) = true;
        // Equal prices pass: the rule is prePrice2 <= prePrice <= price.
        QVERIFY2(version.prePrice2 <= version.prePrice && version.prePrice <= version.price,
            "each offer is cheaper than the one before");
    }
    QVERIFY2(keys && links, "the demo has a key version and a link-only version");
}

QTEST_GUILESS_MAIN(TestShopCatalogue)
#include "tst_shopcatalogue.moc"
