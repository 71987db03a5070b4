/*
 * Encodes the same text with our encoder and with libqrcodegen, and fails on a difference in
 * modules, in capacity or in mask choice. Slots ending in _data fill a table, and Qt Test then
 * runs the slot of the matching name once per row. The tests share no state, but the mask test
 * takes libqrcodegen's grids as our candidates, which holds only while the module comparison
 * passes. Look at a failure there first.
 */
#include "qrencoder.h"
#include "qrtestsupport.h"

#include <QtTest>

#include <algorithm>
#include <random>
#include <vector>

// Our symbols against libqrcodegen's for the same data, version, level and mask, and our mask choice against
// penalties counted here module by module.
class TestQrAgreement : public QObject
{
    Q_OBJECT

private slots:
    void sameModulesAsQrcodegen_data();
    void sameModulesAsQrcodegen();
    void sameCapacityAsQrcodegen_data();
    void sameCapacityAsQrcodegen();
    void maskHasLowestPenalty_data();
    void maskHasLowestPenalty();
};

void TestQrAgreement::sameModulesAsQrcodegen_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("ecc");
    QTest::addColumn<int>("mode");

    // Every version, level and mode once, at a length anywhere from empty to full, so that all block
    // structures, count widths, partial final groups and pad lengths come up.
    std::mt19937 random(2026);
    // The fixed seed makes the 480 rows of these loops the same on every run. Lengths and text
    // seeds come from one stream of draws, so an added draw alters the rows after it.
    for (int version = 1; version <= 40; ++version)
        for (int ecc = 0; ecc < 4; ++ecc)
            for (int mode = 0; mode < 3; ++mode) {
                const int longest = longestAccepted(mode, version, ecc);
                // An empty text is numeric whatever the row says, so other modes start at one character.
                const int shortest = mode == qrModeNumeric ? 0 : 1;
                // About a quarter of the rows are full. For the rest, with longest 17, random() %
                // 17 gives 0 to 16 and so 1 to 17 characters in byte mode; numeric rows start at 0
                // and stop one short of full.
                const int length = random() % 4 == 0 ? longest : shortest + int(random() % unsigned(longest));
                QTest::addRow(
                    "v%d-%s %s, %d characters", version, qPrintable(levelName(ecc)), qPrintable(modeName(mode)), length)
                    << sampleText(mode, length, random()) << version << ecc << mode;
            }

    // The columns are declared int and Qt Test checks the type of a value streamed in, so the
    // constants are converted first.
    const int levelL = qrEccLow;
    QTest::newRow("v5-L Alipay link") << QByteArray("https://qr.alipay.com/bax03431ljhokirwl38f00a7") << 5 << levelL
                                      << int(qrModeByte);
    QTest::newRow("v5-L WeChat link") << QByteArray("weixin://wxpay/bizpayurl?pr=Qx8AbZ1zz") << 5 << levelL
                                      << int(qrModeByte);
    QTest::newRow("v5-L UTF-8 Chinese") << QStringLiteral("请扫码支付订单 20261216-0042，金额 39.90 元").toUtf8() << 5
                                        << levelL << int(qrModeByte);
    QTest::newRow("v5-L empty text") << QByteArray() << 5 << levelL << int(qrModeNumeric);
}

void TestQrAgreement::sameModulesAsQrcodegen()
{
    QFETCH(QByteArray, text);
    QFETCH(int, version);
    QFETCH(int, ecc);
    QFETCH(int, mode);

    std::vector<uint8_t> modules;
    QrSymbol symbol;
    QCOMPARE(encodeBytes(symbol, modules, text, version, ecc), 0);
    // Checked before the grids because libqrcodegen is told the mode: another mode would encode
    // other bits and show up as a puzzling module difference.
    QCOMPARE(int(symbol.mode), mode);

    const ModuleGrid theirs = qrcodegenGrid(text, mode, version, ecc, symbol.mask);
    QVERIFY2(theirs.size != 0, "libqrcodegen refused data that we encoded");
    const QString difference = firstDifference(gridOf(symbol), theirs);
    QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("with mask %1: %2").arg(symbol.mask).arg(difference)));
}

void TestQrAgreement::sameCapacityAsQrcodegen_data()
{
    QTest::addColumn<int>("version");
    for (int version = 1; version <= 40; ++version)
        QTest::addRow("version %d", version) << version;
}

// The longest text we accept, per level and mode, is exactly the longest libqrcodegen accepts.
void TestQrAgreement::sameCapacityAsQrcodegen()
{
    QFETCH(int, version);

    for (int ecc = 0; ecc < 4; ++ecc)
        for (int mode = 0; mode < 3; ++mode) {
            const int longest = longestAccepted(mode, version, ecc);
            // One text serves both checks: its first longest characters must be accepted, and all
            // longest + 1 refused. If we take 17 bytes, libqrcodegen has to take 17 and turn down
            // 18. The mask is fixed at 0 since it has no effect on capacity.
            const QByteArray text = sampleText(mode, longest + 1, 11);
            const QString what
                = QStringLiteral("%1 %2 characters at level %3").arg(modeName(mode)).arg(longest).arg(levelName(ecc));
            QVERIFY2(qrcodegenGrid(text.left(longest), mode, version, ecc, 0).size != 0,
                qPrintable(what + QStringLiteral(": we accept more than libqrcodegen")));
            QVERIFY2(qrcodegenGrid(text, mode, version, ecc, 0).size == 0,
                qPrintable(what + QStringLiteral(": libqrcodegen accepts one more")));
        }
}

void TestQrAgreement::maskHasLowestPenalty_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("ecc");
    QTest::addColumn<bool>("tied");

    const QByteArray link = "https://qr.alipay.com/bax03431ljhokirwl38f00a7";
    QTest::newRow("v1-L digits") << QByteArray("20261216") << 1 << int(qrEccLow) << false;
    QTest::newRow("v2-H alphanumeric") << QByteArray("ORDER 42") << 2 << int(qrEccHigh) << false;
    QTest::newRow("v5-L payment link") << link << 5 << int(qrEccLow) << false;
    QTest::newRow("v5-L empty text") << QByteArray() << 5 << int(qrEccLow) << false;
    // 106 bytes fill version 5-L exactly: 848 data bits, 12 for mode and count and 4 for the
    // terminator make its 108 codewords, leaving no padding.
    QTest::newRow("v5-L 106 bytes") << link.leftJustified(106, 'k') << 5 << int(qrEccLow) << false;
    QTest::newRow("v7-M link, version bits") << link << 7 << int(qrEccMedium) << false;
    QTest::newRow("v14-Q digits") << sampleText(qrModeNumeric, 300, 5) << 14 << int(qrEccQuartile) << false;
    QTest::newRow("v27-L bytes") << sampleText(qrModeByte, 900, 6) << 27 << int(qrEccLow) << false;
    QTest::newRow("v40-H alphanumeric") << sampleText(qrModeAlphanumeric, 1800, 7) << 40 << int(qrEccHigh) << false;
    // Symbols on which two masks share the lowest penalty; the lower number must win.
    QTest::newRow("v1-L tie of masks 1 and 3") << QByteArray("445559338") << 1 << int(qrEccLow) << true;
    QTest::newRow("v1-Q tie of masks 0 and 6") << QByteArray("QBG4") << 1 << int(qrEccQuartile) << true;
    QTest::newRow("v2-M tie of masks 1 and 4") << QByteArray("qoiap6lokZhbsfzhp") << 2 << int(qrEccMedium) << true;
}

void TestQrAgreement::maskHasLowestPenalty()
{
    QFETCH(QByteArray, text);
    QFETCH(int, version);
    QFETCH(int, ecc);
    QFETCH(bool, tied);

    std::vector<uint8_t> modules;
    QrSymbol symbol;
    QCOMPARE(encodeBytes(symbol, modules, text, version, ecc), 0);

    // libqrcodegen draws the same symbol under each forced mask (the agreement above), so its eight grids are the
    // eight candidates our encoder weighed.
    int penalties[8];
    // Starts at mask 0, and the strict comparison below moves on only to a smaller penalty, so a
    // tie stays with the lower number: 500, 480, 480 gives mask 1.
    int best = 0;
    QStringList shown;
    for (int mask = 0; mask < 8; ++mask) {
        const ModuleGrid candidate = qrcodegenGrid(text, symbol.mode, version, ecc, mask);
        QVERIFY2(candidate.size != 0, "libqrcodegen refused the data");
        // Links the penalties to our own symbol: if the grid under its mask differed, the scores
        // would say nothing about our choice.
        if (mask == symbol.mask)
            QVERIFY2(firstDifference(gridOf(symbol), candidate).isEmpty(), "our symbol is not the candidate");
        penalties[mask] = penaltyOf(candidate);
        if (penalties[mask] < penalties[best])
            best = mask;
        shown << QString::number(penalties[mask]);
    }
    const int lowest = int(std::count(penalties, penalties + 8, penalties[best]));
    // A row marked as tied must really have two equal minima, or it would pass without testing the
    // tie rule. Unmarked rows may tie without failing here.
    QVERIFY2(!tied || lowest > 1, "the row no longer has a tie to test");
    QVERIFY2(symbol.mask == best,
        qPrintable(QStringLiteral("chose mask %1, but the lowest penalty is mask %2's (%3)")
                       .arg(symbol.mask)
                       .arg(best)
                       .arg(shown.join(QStringLiteral(", ")))));
}

// Creates no application object; the tests work on plain values and need no event loop.
QTEST_APPLESS_MAIN(TestQrAgreement)
#include "tst_qragreement.moc"
