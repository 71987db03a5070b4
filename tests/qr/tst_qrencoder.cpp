#include "qrencoder.h"
#include "qrinternal.h"
#include "qrtestsupport.h"

#include <QtTest>

#include <vector>

namespace {

constexpr uint8_t kPayVersion = 5;

bool standardMask(int mask, int x, int y)
{
    switch (mask) {
    case 0:
        return (x + y) % 2 == 0;
    case 1:
        return y % 2 == 0;
    case 2:
        return x % 3 == 0;
    case 3:
        return (x + y) % 3 == 0;
    case 4:
        return (x / 3 + y / 2) % 2 == 0;
    case 5:
        return (x * y) % 2 + (x * y) % 3 == 0;
    case 6:
        return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
    default:
        return ((x + y) % 2 + (x * y) % 3) % 2 == 0;
    }
}

// Finders with separators and format areas, the timing row and column, and the dark module of version 1.
bool isVersionOneFunction(int x, int y)
{
    return (x < 9 && y < 9) || (x >= 13 && y < 9) || (x < 9 && y >= 13) || x == 6 || y == 6;
}

// Reads the codewords back out of a version 1 symbol: removes the mask from the data modules and walks them
// in placement order (two-module columns from the right, alternately up and down, skipping the timing column).
QByteArray versionOneCodewords(const QrSymbol &symbol)
{
    const int n = 21;
    const auto isFunction = isVersionOneFunction;
    QByteArray codewords;
    int bits = 0;
    int current = 0;
    bool upward = true;
    for (int right = n - 1; right > 0; right -= 2) {
        if (right == 6)
            --right;
        for (int i = 0; i < n; ++i) {
            const int y = upward ? n - 1 - i : i;
            for (const int x : { right, right - 1 }) {
                if (isFunction(x, y))
                    continue;
                current
                    = (current << 1) | (qrModule(&symbol, uint8_t(x), uint8_t(y)) != standardMask(symbol.mask, x, y));
                if (++bits % 8 == 0) {
                    codewords.append(char(current));
                    current = 0;
                }
            }
        }
        upward = !upward;
    }
    return codewords;
}

} // namespace

class TestQrEncoder : public QObject
{
    Q_OBJECT

private slots:
    void bufferSize_data();
    void bufferSize();
    void modeAndFields_data();
    void modeAndFields();
    void standardExampleCodewords();
    void versionFiveLayout();
    void versionFiveLimits_data();
    void versionFiveLimits();
    void moduleOutsideSymbolIsLight();
    void textEndsAtFirstZero();
    void maskPenalties_data();
    void maskPenalties();
};

void TestQrEncoder::bufferSize_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("bytes");

    QTest::newRow("version 1, 21 x 21 = 441 bits") << 1 << 56;
    QTest::newRow("version 5, 37 x 37 = 1369 bits") << 5 << 172;
    QTest::newRow("version 40, 177 x 177 = 31329 bits") << 40 << 3917;
}

void TestQrEncoder::bufferSize()
{
    QFETCH(int, version);
    QFETCH(int, bytes);

    QCOMPARE(int(qrBufferSize(uint8_t(version))), bytes);
}

void TestQrEncoder::modeAndFields_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("ecc");
    QTest::addColumn<int>("mode");

    QTest::newRow("empty text counts as numeric") << QByteArray() << 5 << int(qrEccLow) << int(qrModeNumeric);
    QTest::newRow("digits only") << QByteArray("20261216150342") << 1 << int(qrEccHigh) << int(qrModeNumeric);
    QTest::newRow("upper case, digits and spaces")
        << QByteArray("ORDER 2026 1216") << 2 << int(qrEccMedium) << int(qrModeAlphanumeric);
    QTest::newRow("the nine alphanumeric symbols")
        << QByteArray(" $%*+-./:") << 3 << int(qrEccQuartile) << int(qrModeAlphanumeric);
    QTest::newRow("one lower-case letter") << QByteArray("ORDEr 42") << 5 << int(qrEccLow) << int(qrModeByte);
    QTest::newRow("comma is not alphanumeric") << QByteArray("A,B") << 5 << int(qrEccLow) << int(qrModeByte);
    QTest::newRow("payment link") << QByteArray("https://qr.alipay.com/bax03431ljhokirwl38f00a7") << 5 << int(qrEccLow)
                                  << int(qrModeByte);
    QTest::newRow("UTF-8 Chinese") << QStringLiteral("订单支付").toUtf8() << 40 << int(qrEccHigh) << int(qrModeByte);
}

void TestQrEncoder::modeAndFields()
{
    QFETCH(QByteArray, text);
    QFETCH(int, version);
    QFETCH(int, ecc);
    QFETCH(int, mode);

    std::vector<uint8_t> modules(qrBufferSize(uint8_t(version)));
    QrSymbol symbol;
    QCOMPARE(int(qrEncodeText(&symbol, modules.data(), uint8_t(version), uint8_t(ecc), text.constData())), 0);
    QVERIFY2(symbol.mode == mode,
        qPrintable(QStringLiteral("chose %1 mode, expected %2").arg(modeName(symbol.mode), modeName(mode))));
    QCOMPARE(int(symbol.version), version);
    QCOMPARE(int(symbol.size), 4 * version + 17);
    QCOMPARE(int(symbol.ecc), ecc);
    QVERIFY(symbol.mask < 8);
    QCOMPARE(symbol.modules, modules.data());
}

// The worked example of the standard: "01234567" as version 1-M. Its data codewords carry the numeric stream
// with terminator and padding, followed by the block's ten error-correction codewords.
void TestQrEncoder::standardExampleCodewords()
{
    uint8_t modules[qrBufferSize(1)];
    QrSymbol symbol;
    QCOMPARE(int(qrEncodeText(&symbol, modules, 1, qrEccMedium, "01234567")), 0);

    const QByteArray expected = QByteArray::fromHex("10200C566180EC11EC11EC11EC11EC11"
                                                    "A524D4C1ED36C7872C55");
    const QByteArray codewords = versionOneCodewords(symbol);
    QVERIFY2(codewords == expected,
        qPrintable(QStringLiteral("read back %1, expected %2")
                       .arg(QString::fromLatin1(codewords.toHex(' ')), QString::fromLatin1(expected.toHex(' ')))));
}

void TestQrEncoder::versionFiveLayout()
{
    uint8_t modules[qrBufferSize(kPayVersion)];
    QrSymbol symbol;
    QCOMPARE(
        int(qrEncodeText(&symbol, modules, kPayVersion, qrEccLow, "https://qr.alipay.com/bax03431ljhokirwl38f00a7")),
        0);
    QCOMPARE(int(symbol.size), 37);
    const auto dark = [&](int x, int y) { return qrModule(&symbol, uint8_t(x), uint8_t(y)); };
    const auto ring = [](int dx, int dy) { return qMax(qAbs(dx), qAbs(dy)); };

    // Finders: dark centre 3 x 3, light ring, dark ring; each with a light separator on its inner sides.
    const int corners[3][2] = { { 0, 0 }, { 30, 0 }, { 0, 30 } };
    for (const auto &corner : corners)
        for (int dy = 0; dy < 7; ++dy)
            for (int dx = 0; dx < 7; ++dx) {
                const int x = corner[0] + dx;
                const int y = corner[1] + dy;
                QVERIFY2(dark(x, y) == (ring(dx - 3, dy - 3) != 2),
                    qPrintable(QStringLiteral("finder module (%1, %2)").arg(x).arg(y)));
            }
    for (int i = 0; i <= 7; ++i) {
        QVERIFY2(!dark(7, i) && !dark(i, 7), qPrintable(QStringLiteral("top-left separator at %1").arg(i)));
        QVERIFY2(!dark(29, i) && !dark(29 + i, 7), qPrintable(QStringLiteral("top-right separator at %1").arg(i)));
        QVERIFY2(!dark(7, 29 + i) && !dark(i, 29), qPrintable(QStringLiteral("bottom-left separator at %1").arg(i)));
    }
    QVERIFY2(dark(8, 29), "the dark module (8, 29) is light");

    // The only alignment pattern, centred at (30, 30).
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            QVERIFY2(dark(30 + dx, 30 + dy) == (ring(dx, dy) != 1),
                qPrintable(QStringLiteral("alignment module (%1, %2)").arg(30 + dx).arg(30 + dy)));

    for (int i = 8; i <= 28; ++i)
        QVERIFY2(dark(i, 6) == (i % 2 == 0) && dark(6, i) == (i % 2 == 0),
            qPrintable(QStringLiteral("timing module %1").arg(i)));
}

void TestQrEncoder::versionFiveLimits_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("fits");

    const QByteArray link = "https://qr.alipay.com/bax03431ljhokirwl38f00a7?t=";
    QTest::newRow("255 digits fit") << QByteArray(255, '7') << true;
    QTest::newRow("256 digits refused") << QByteArray(256, '7') << false;
    QTest::newRow("154 alphanumeric fit") << QByteArray("HTTPS://PAY/").leftJustified(154, 'X') << true;
    QTest::newRow("155 alphanumeric refused") << QByteArray("HTTPS://PAY/").leftJustified(155, 'X') << false;
    QTest::newRow("106 bytes fit") << link.leftJustified(106, 'z') << true;
    QTest::newRow("107 bytes refused") << link.leftJustified(107, 'z') << false;
    QTest::newRow("1000 bytes refused") << link.leftJustified(1000, 'z') << false;
}

void TestQrEncoder::versionFiveLimits()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, fits);

    // Stale dark modules from an earlier symbol must not survive a refusal.
    uint8_t modules[qrBufferSize(kPayVersion)];
    memset(modules, 0xA5, sizeof modules);
    QrSymbol symbol;
    const int result = qrEncodeText(&symbol, modules, kPayVersion, qrEccLow, text.constData());
    if (fits) {
        QCOMPARE(result, 0);
        QVERIFY2(gridOf(symbol).dark.count(true) > 0, "an accepted text drew nothing");
        return;
    }
    QVERIFY2(result < 0, qPrintable(QStringLiteral("%1 bytes accepted").arg(text.size())));
    for (size_t i = 0; i < sizeof modules; ++i)
        QVERIFY2(
            modules[i] == 0, qPrintable(QStringLiteral("byte %1 of the refused symbol is %2").arg(i).arg(modules[i])));
}

void TestQrEncoder::moduleOutsideSymbolIsLight()
{
    uint8_t modules[qrBufferSize(1)];
    QrSymbol symbol;
    QCOMPARE(int(qrEncodeText(&symbol, modules, 1, qrEccLow, "QUILLMERE")), 0);
    const ModuleGrid inside = gridOf(symbol);
    // The seven spare bits after module (20, 20) are set, so a reader that runs past the row end would see them.
    modules[sizeof modules - 1] |= 0x7F;

    QString wrongModule;
    for (int y = 0; y < 256 && wrongModule.isEmpty(); ++y)
        for (int x = 0; x < 256; ++x) {
            const bool expected = x < 21 && y < 21 && inside.at(x, y);
            if (qrModule(&symbol, uint8_t(x), uint8_t(y)) != expected) {
                wrongModule = QStringLiteral("module (%1, %2) reads %3").arg(x).arg(y).arg(expected ? "light" : "dark");
                break;
            }
        }
    QVERIFY2(wrongModule.isEmpty(), qPrintable(wrongModule));
}

void TestQrEncoder::textEndsAtFirstZero()
{
    const char text[] = "PAY 42\0ignored";
    uint8_t fromText[qrBufferSize(2)];
    uint8_t fromBytes[qrBufferSize(2)];
    QrSymbol textSymbol;
    QrSymbol bytesSymbol;
    QCOMPARE(int(qrEncodeText(&textSymbol, fromText, 2, qrEccQuartile, text)), 0);
    QCOMPARE(
        int(qrEncodeBytes(&bytesSymbol, fromBytes, 2, qrEccQuartile, reinterpret_cast<const uint8_t *>(text), 6)), 0);
    QVERIFY2(memcmp(fromText, fromBytes, sizeof fromText) == 0, "the text's symbol differs from its first six bytes'");

    // Given as bytes, the zero is data like any other and takes byte mode.
    QCOMPARE(int(qrEncodeBytes(
                 &bytesSymbol, fromBytes, 2, qrEccQuartile, reinterpret_cast<const uint8_t *>(text), sizeof text - 1)),
        0);
    QCOMPARE(int(bytesSymbol.mode), int(qrModeByte));
}

void TestQrEncoder::maskPenalties_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("penalty");

    // "ZZZZZZZZ" as version 1-Q, each mask scored apart from this code by the four rules: run points (3 for a run of
    // five, 1 more a module beyond), 3 a 2 x 2 box, 40 a finder-like window, 10 a 5 % step away from half dark.
    QTest::newRow("mask 0: runs 190, 42 boxes, no finder, one step") << 0 << 326;
    QTest::newRow("mask 1: runs 184, 41 boxes, 3 finders") << 1 << 427;
    QTest::newRow("mask 2: runs 202, 49 boxes, 3 finders") << 2 << 469;
    QTest::newRow("mask 3: runs 208, 58 boxes, 1 finder") << 3 << 422;
    QTest::newRow("mask 4: runs 174, 40 boxes, 3 finders") << 4 << 414;
    QTest::newRow("mask 5: runs 170, 44 boxes, 3 finders") << 5 << 422;
    QTest::newRow("mask 6: runs 166, 26 boxes, 1 finder") << 6 << 284;
    QTest::newRow("mask 7: runs 183, 52 boxes, 2 finders, one step") << 7 << 429;
}

// Each mask's penalty on one placed symbol. The symbol is built by the stages before masking, so what is scored
// does not depend on the mask the encoder chose; the lowest of the totals is the mask the encoder chose.
void TestQrEncoder::maskPenalties()
{
    QFETCH(int, mask);
    QFETCH(int, penalty);

    // Version 1-Q: 26 codewords, 13 of them data (104 bits); Q's format bits are 11.
    const uint8_t text[] = { 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z' };
    uint8_t stream[13] = {};
    const int bits = qrinternal::writeBitStream(stream, qrModeAlphanumeric, 1, text, 8);
    QCOMPARE(bits, 57); // 4 mode bits, 9 count bits, four pairs of 11 bits
    qrinternal::addPadding(stream, bits, 104);
    uint8_t codewords[26] = {};
    qrinternal::addErrorCorrection(stream, 1, 3, codewords);

    qrinternal::BitMatrix placed;
    qrinternal::BitMatrix function;
    placed.reset(21, false);
    function.reset(21, true);
    qrinternal::drawFunctionPatterns(placed, function, 1, 3);
    qrinternal::placeCodewords(placed, function, codewords, 26);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x)
            QVERIFY2(function.get(x, y) == isVersionOneFunction(x, y),
                qPrintable(QStringLiteral("module (%1, %2) marked wrongly as function or data").arg(x).arg(y)));

    int32_t penalties[8];
    qrinternal::scoreMasks(placed, function, 3, penalties);
    QCOMPARE(int(penalties[mask]), penalty);

    // The same symbol as the encoder's, once the encoder's mask is taken off its data modules.
    uint8_t modules[qrBufferSize(1)];
    QrSymbol symbol;
    QCOMPARE(int(qrEncodeText(&symbol, modules, 1, qrEccQuartile, "ZZZZZZZZ")), 0);
    QCOMPARE(int(symbol.mask), 6);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x)
            if (!isVersionOneFunction(x, y))
                QVERIFY2(placed.get(x, y) == (qrModule(&symbol, uint8_t(x), uint8_t(y)) != standardMask(6, x, y)),
                    qPrintable(QStringLiteral("data module (%1, %2) differs from the encoder's").arg(x).arg(y)));
}

QTEST_APPLESS_MAIN(TestQrEncoder)
#include "tst_qrencoder.moc"
