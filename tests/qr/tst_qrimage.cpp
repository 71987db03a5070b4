#include "qrencoder.h"
#include "qrimage.h"
#include "qrtestsupport.h"

#include <QThread>
#include <QtTest>

// The pay page's picture: version 5 at level L, 8 pixels a module inside a 32-pixel white border.
class TestQrImage : public QObject
{
    Q_OBJECT

private slots:
    void drawsSymbolModuleByModule();
    void refusesTextThatDoesNotFit_data();
    void refusesTextThatDoesNotFit();
    void textEndsAtFirstZero();
    void buildsOffTheGuiThread();
};

namespace {

const QString kLink = QStringLiteral("https://qr.alipay.com/bax03431ljhokirwl38f00a7");

} // namespace

void TestQrImage::drawsSymbolModuleByModule()
{
    const QImage image = qrImage(kLink);
    QCOMPARE(image.size(), QSize(360, 360));
    QVERIFY2(!image.hasAlphaChannel() && image.depth() >= 24,
        qPrintable(QStringLiteral("format %1 is not opaque RGB").arg(int(image.format()))));

    QPoint firstDark(-1, -1);
    for (int y = 0; y < 360 && firstDark.x() < 0; ++y)
        for (int x = 0; x < 360; ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255)) {
                firstDark = QPoint(x, y);
                break;
            }
    QCOMPARE(firstDark, QPoint(32, 32));

    const QByteArray bytes = kLink.toUtf8();
    uint8_t modules[qrBufferSize(5)];
    QrSymbol symbol;
    QCOMPARE(int(qrEncodeText(&symbol, modules, 5, qrEccLow, bytes.constData())), 0);
    QString wrongPixel;
    for (int y = 0; y < 360 && wrongPixel.isEmpty(); ++y)
        for (int x = 0; x < 360; ++x) {
            const int mx = (x - 32) / 8;
            const int my = (y - 32) / 8;
            const bool inside = x >= 32 && y >= 32 && mx < 37 && my < 37;
            const bool dark = inside && qrModule(&symbol, uint8_t(mx), uint8_t(my));
            if (image.pixel(x, y) != (dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255))) {
                wrongPixel = QStringLiteral("pixel (%1, %2) should be %3").arg(x).arg(y).arg(dark ? "black" : "white");
                break;
            }
        }
    QVERIFY2(wrongPixel.isEmpty(), qPrintable(wrongPixel));
}

void TestQrImage::refusesTextThatDoesNotFit_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("256 digits") << QString(256, QLatin1Char('1'));
    QTest::newRow("155 alphanumeric") << QStringLiteral("HTTPS://PAY/").leftJustified(155, 'X');
    QTest::newRow("107 bytes") << kLink.leftJustified(107, 'z');
    QTest::newRow("36 Chinese characters, 108 bytes") << QString(36, QChar(0x8BA2));
}

void TestQrImage::refusesTextThatDoesNotFit()
{
    QFETCH(QString, text);

    QVERIFY2(qrImage(text).isNull(), "an image for a text too long for version 5 at level L");
}

void TestQrImage::textEndsAtFirstZero()
{
    QString text = kLink;
    text.append(QChar(0)).append(QStringLiteral("&amount=39.90"));

    QCOMPARE(qrImage(text), qrImage(kLink));
}

void TestQrImage::buildsOffTheGuiThread()
{
    QImage fromWorker;
    QThread *worker = QThread::create([&fromWorker] { fromWorker = qrImage(kLink); });
    worker->start();
    QVERIFY2(worker->wait(10000), "the worker thread did not finish");
    delete worker;

    QVERIFY(!fromWorker.isNull());
    QCOMPARE(fromWorker, qrImage(kLink));
}

QTEST_GUILESS_MAIN(TestQrImage)
#include "tst_qrimage.moc"
