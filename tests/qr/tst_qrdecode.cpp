#include "qrencoder.h"
#include "qrimage.h"
#include "qrtestsupport.h"

#include <QtTest>

#include <vector>

// zbar, an independent decoder, reads back exactly the bytes we encoded.
class TestQrDecode : public QObject
{
    Q_OBJECT

private slots:
    void payPageImageDecodes_data();
    void payPageImageDecodes();
    void everyVersionAndLevelDecodes_data();
    void everyVersionAndLevelDecodes();
};

namespace {

QString decodedMessage(const QList<QByteArray> &found, const QByteArray &expected)
{
    if (found.isEmpty())
        return QStringLiteral("zbar found no symbol");
    return QStringLiteral("zbar read %1 (%2 bytes), expected %3 (%4 bytes)")
        .arg(QString::fromLatin1(found.first().left(40).toHex()))
        .arg(found.first().size())
        .arg(QString::fromLatin1(expected.left(40).toHex()))
        .arg(expected.size());
}

} // namespace

void TestQrDecode::payPageImageDecodes_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("digits") << QStringLiteral("2026121615034200042");
    QTest::newRow("alphanumeric") << QStringLiteral("ORDER 449-0042: $39.90 +TAX/2*1%");
    QTest::newRow("bytes") << QStringLiteral("Card key: QM-7f3a-19cc, thanks!");
    QTest::newRow("UTF-8 Chinese") << QStringLiteral("请扫码支付订单 20261216-0042，金额 39.90 元");
    QTest::newRow("Alipay link") << QStringLiteral("https://qr.alipay.com/bax03431ljhokirwl38f00a7");
    QTest::newRow("WeChat link") << QStringLiteral("weixin://wxpay/bizpayurl?pr=Qx8AbZ1zz");
    QTest::newRow("link with query") << QStringLiteral(
        "https://pay.example.com/cashier?order=20261216150342&amount=39.90&sign=9f3bc1d2");
    QTest::newRow("empty text") << QString();
    QTest::newRow("255 digits, the numeric limit") << QString(255, QLatin1Char('8'));
    QTest::newRow("154 alphanumeric, the limit") << QStringLiteral("HTTPS://PAY.EXAMPLE/").leftJustified(154, 'Q');
    QTest::newRow("106 bytes, the byte limit")
        << QStringLiteral("https://qr.alipay.com/bax03431ljhokirwl38f00a7?t=").leftJustified(106, 'z');
}

void TestQrDecode::payPageImageDecodes()
{
    QFETCH(QString, text);

    const QImage image = qrImage(text);
    QVERIFY2(!image.isNull(), "the text was refused");
    const QList<QByteArray> found = zbarDecode(image);
    const QByteArray expected = text.toUtf8();
    QVERIFY2(found.size() == 1 && found.first() == expected, qPrintable(decodedMessage(found, expected)));
}

void TestQrDecode::everyVersionAndLevelDecodes_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("ecc");
    QTest::addColumn<int>("mode");

    // Full symbols, so that every data and error-correction codeword is read; levels and modes take turns.
    for (int version = 1; version <= 40; ++version) {
        const int ecc = version % 4;
        const int mode = version % 3;
        QTest::addRow("v%d-%s %s", version, qPrintable(levelName(ecc)), qPrintable(modeName(mode)))
            << version << ecc << mode;
    }
}

void TestQrDecode::everyVersionAndLevelDecodes()
{
    QFETCH(int, version);
    QFETCH(int, ecc);
    QFETCH(int, mode);

    const QByteArray text = sampleText(mode, longestAccepted(mode, version, ecc), uint(version));
    std::vector<uint8_t> modules;
    QrSymbol symbol;
    QCOMPARE(encodeBytes(symbol, modules, text, version, ecc), 0);
    const QList<QByteArray> found = zbarDecode(renderSymbol(symbol, 4, 4));
    QVERIFY2(found.size() == 1 && found.first() == text, qPrintable(decodedMessage(found, text)));
}

QTEST_GUILESS_MAIN(TestQrDecode)
#include "tst_qrdecode.moc"
