/*
 * Loads the application sheet from the resource bundle once, before the other tests, and applies
 * it to the whole application. The colour test then shows a bare button under a given object name
 * and reads its background from a grabbed image. The remaining tests check the resources
 * themselves: that two path spellings reach the same picture, and that the sheets hold only ASCII
 * bytes.
 */
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QtTest>

// The application sheet gives the buttons their colours by object name.
class TestStyleSheet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buttonColours_data();
    void buttonColours();
    void bothResourcePrefixesNameOneEntry_data();
    void bothResourcePrefixesNameOneEntry();
    void sheetsArePlainAscii_data();
    void sheetsArePlainAscii();
};

void TestStyleSheet::initTestCase()
{
    QFile sheet(QStringLiteral("://quillmere_ss.css"));
    // A failure here makes Qt Test skip the remaining test functions, which need the sheet.
    QVERIFY(sheet.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromLatin1(sheet.readAll()));
}

void TestStyleSheet::buttonColours_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<QString>("colour");
    // The download and activate buttons use the same two colours in opposite roles: hovering swaps
    // one for the other.
    QTest::newRow("download button") << "downLoadButton" << false << "#1473e6";
    QTest::newRow("download button, hovered") << "downLoadButton" << true << "#1268d0";
    QTest::newRow("activate button") << "activateButton" << false << "#1268d0";
    QTest::newRow("activate button, hovered") << "activateButton" << true << "#1473e6";
    QTest::newRow("copy button") << "orderPageCopyCardamomBtn" << false << "#1473e6";
}

void TestStyleSheet::buttonColours()
{
    QFETCH(QString, name);
    QFETCH(bool, hovered);
    QFETCH(QString, colour);

    QPushButton button;
    // Named before the first show, because name rules are matched when the widget is polished; a
    // later rename would not restyle it by itself.
    button.setObjectName(name);
    button.resize(120, 40);
    button.show();
    // Moves the pointer off the button so that a row without hover does not pick up the hover
    // colour.
    QTest::mouseMove(&button, QPoint(-50, -50));
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    if (hovered) {
#ifdef Q_OS_WIN
        // Under wine the pointer enters the button, but the hover look never reaches the picture.
        QSKIP("hover is not drawn under wine");
#endif
        QTest::mouseMove(&button, QPoint(60, 20));
        QTRY_VERIFY(button.underMouse());
    }
    const QImage image = button.grab().toImage();
    // Reads (60, 4): a little below the top edge and far from the corners.
    QCOMPARE(QColor(image.pixel(image.width() / 2, 4)).name(), colour);
    // The button has no text to sample, so the text colour is read from the palette, where Qt puts
    // the sheet's colour.
    QCOMPARE(button.palette().color(QPalette::ButtonText).name(), QStringLiteral("#ffffff"));
}

void TestStyleSheet::bothResourcePrefixesNameOneEntry_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("arrow") << "resource/down.png" << QSize(16, 16);
    QTest::newRow("tick") << "resource/pay_success.png" << QSize(48, 48);
    QTest::newRow("marker") << "resource/selected_19x19.png" << QSize(19, 19);
    QTest::newRow("tag") << "resource/shit.png" << QSize(40, 20);
    QTest::newRow("alipay") << "resource/alipay_icon.png" << QSize(41, 32);
}

void TestStyleSheet::bothResourcePrefixesNameOneEntry()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QImage one(":/" + path);
    const QImage two("://" + path);
    // Comes before the comparison because two pictures that both failed to load would also be
    // equal.
    QCOMPARE(one.size(), size);
    QCOMPARE(two, one);
    QVERIFY(one.hasAlphaChannel());
}

void TestStyleSheet::sheetsArePlainAscii_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("application") << "://quillmere_ss.css";
    QTest::newRow("coupon dialog") << "://coupon_dialog.css";
}

void TestStyleSheet::sheetsArePlainAscii()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // An empty file would pass the loop below without a single check.
    QVERIFY(!bytes.isEmpty());
    // The cast matters where char is signed: byte 0xE6 would read as -26 and slip under 0x80.
    for (char c : bytes)
        QVERIFY2(uchar(c) < 0x80, "sheets are read as Latin-1, so only ASCII is safe");
}

QTEST_MAIN(TestStyleSheet)
#include "tst_stylesheet.moc"
