/*
 * Drives CouponDialog through its public calls and its named child widgets, covering texts, icon,
 * answers and position on screen. Functions ending in _data supply the rows for the test of the
 * same name. Answers are tested by running exec() with a queued callback that acts on the modal
 * widget from inside the nested event loop. Placement is tested in two ways: with real windows on
 * an 800 x 600 screen, and through the static placement() arithmetic, which needs no second
 * monitor.
 */
#include "coupondialog.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

QImage filled(int width, int height, const QColor &colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

QString labelText(const CouponDialog &dialog, const char *name)
{
    return dialog.findChild<QLabel *>(QLatin1String(name))->text();
}

// Runs the dialog modally; once its loop runs, answer() gets the modal widget and answers it.
int runAnswered(CouponDialog &dialog, const std::function<void(QWidget *)> &answer)
{
    QWidget *seen = nullptr;
    // exec() blocks, so the answer has to be queued beforehand; a zero timer fires as soon as the
    // nested event loop runs.
    QTimer::singleShot(0, [&] {
        seen = QApplication::activeModalWidget();
        if (seen)
            answer(seen);
    });
    // Bound to the dialog, so the timer is dropped if the dialog goes first. The -1 lies outside
    // the 0 and 1 that the answer rows expect.
    QTimer::singleShot(5000, &dialog, [&dialog] { dialog.done(-1); }); // unanswered: fail, don't hang
    const int result = dialog.exec();
    // Also covers the case where no modal widget was found: seen stays null, answer() is not
    // called and the 5 second timer has ended the loop.
    if (seen != &dialog)
        return -2;
    return result;
}

} // namespace

class TestCouponDialog : public QObject
{
    Q_OBJECT

private slots:
    void formAndTexts();
    void iconLabel_data();
    void iconLabel();
    void answers_data();
    void answers();
    void centredOverTheAnchorOnItsScreen_data();
    void centredOverTheAnchorOnItsScreen();
    void anchorWinsOverTheActiveWindow();
    void placementKeepsToTheGivenScreen_data();
    void placementKeepsToTheGivenScreen();
};

void TestCouponDialog::formAndTexts()
{
    CouponDialog dialog(nullptr, QStringLiteral("极速数据恢复"), QStringLiteral("10"), nullptr);
    // Masking out the window type bits leaves the hints alone, so the comparison demands the
    // frameless hint and no other.
    QCOMPARE(dialog.windowFlags() & ~Qt::WindowType_Mask, Qt::WindowFlags(Qt::FramelessWindowHint));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("CouponDialog"));
    QCOMPARE(labelText(dialog, "couponDialogTitleLabel"), QStringLiteral("极速数据恢复"));
    // The form's placeholders are gone until the flow fills the lines in.
    QCOMPARE(labelText(dialog, "label_3"), QString());
    // The price "10" given to the constructor does not show up here; the line stays empty until
    // setPriceText().
    QCOMPARE(labelText(dialog, "couponDialogPriceLabel"), QString());
    QCOMPARE(labelText(dialog, "label_5"), QString());
    QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("couponDialogOkButton"))->text(), QStringLiteral("确定"));
    QCOMPARE(
        dialog.findChild<QPushButton *>(QStringLiteral("couponDialogCancelButton"))->text(), QStringLiteral("取消"));

    dialog.setHeadline(QStringLiteral("恭喜您获得"));
    dialog.setPriceText(QStringLiteral("【10元优惠券】"));
    dialog.setQuestion(QStringLiteral("是否使用优惠券继续购买?"));
    QCOMPARE(labelText(dialog, "label_3"), QStringLiteral("恭喜您获得"));
    QCOMPARE(labelText(dialog, "couponDialogPriceLabel"), QStringLiteral("【10元优惠券】"));
    QCOMPARE(labelText(dialog, "label_5"), QStringLiteral("是否使用优惠券继续购买?"));
    QCOMPARE(dialog.headline(), QStringLiteral("恭喜您获得"));
    QCOMPARE(dialog.priceText(), QStringLiteral("【10元优惠券】"));
    QCOMPARE(dialog.question(), QStringLiteral("是否使用优惠券继续购买?"));

    // The dialog's own sheet: a blue OK button.
    dialog.resize(400, 270);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *ok = dialog.findChild<QPushButton *>(QStringLiteral("couponDialogOkButton"));
    // grab() renders the button with its style applied. The sample sits at mid width in row 3,
    // close to the top edge, and name() gives the colour without alpha.
    const QImage face = ok->grab().toImage();
    QCOMPARE(QColor(face.pixel(face.width() / 2, 3)).name(), QStringLiteral("#1473e6"));
}

void TestCouponDialog::iconLabel_data()
{
    QTest::addColumn<bool>("withIcon");
    QTest::addColumn<QImage>("icon");
    QTest::addColumn<QImage>("expected");
    const QImage formPicture(QStringLiteral(":/resource/alipay_icon.png"));
    QTest::newRow("no icon keeps the form's picture") << false << QImage() << formPicture;
    QTest::newRow("an empty icon keeps the form's picture") << true << QImage() << formPicture;
    // Keeping the aspect ratio would turn 64 x 16 into 32 x 8, so a 32 x 32 result proves that
    // width and height are scaled independently.
    QTest::newRow("icon squeezed to 32 x 32")
        << true << filled(64, 16, QColor(0, 160, 0)) << filled(32, 32, QColor(0, 160, 0));
}

void TestCouponDialog::iconLabel()
{
    QFETCH(bool, withIcon);
    QFETCH(QImage, icon);
    QFETCH(QImage, expected);

    CouponDialog dialog(withIcon ? &icon : nullptr, QStringLiteral("name"), QStringLiteral("5"), nullptr);
    const QPixmap shown
        = dialog.findChild<QLabel *>(QStringLiteral("couponDialogIconLabel"))->pixmap(Qt::ReturnByValue);
    // If the resource failed to load, the expected picture would be null and a label without a
    // picture would match it.
    QVERIFY(!expected.isNull());
    QCOMPARE(shown.size(), expected.size());
    // QImage equality also requires equal formats, so both sides are converted before their pixels
    // are compared.
    QCOMPARE(shown.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
        expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TestCouponDialog::answers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    // The numbers are QDialog::Accepted (1) and QDialog::Rejected (0), as exec() returns them.
    QTest::newRow("确定 accepts") << "ok" << 1;
    QTest::newRow("取消 rejects") << "cancel" << 0;
    QTest::newRow("Escape rejects") << "escape" << 0;
}

void TestCouponDialog::answers()
{
    QFETCH(QString, how);
    QFETCH(int, result);

    CouponDialog dialog(nullptr, QStringLiteral("name"), QStringLiteral("5"), nullptr);
    dialog.setFixedSize(400, 270);
    const int answered = runAnswered(dialog, [how](QWidget *modal) {
        if (how == QLatin1String("escape")) {
            QTest::keyClick(modal, Qt::Key_Escape);
            return;
        }
        const char *name = how == QLatin1String("ok") ? "couponDialogOkButton" : "couponDialogCancelButton";
        QTest::mouseClick(modal->findChild<QPushButton *>(QLatin1String(name)), Qt::LeftButton);
    });
    QCOMPARE(answered, result);
}

void TestCouponDialog::centredOverTheAnchorOnItsScreen_data()
{
    QTest::addColumn<QPoint>("anchorPos");
    QTest::addColumn<QSize>("dialogSize");
    QTest::addColumn<QPoint>("expected");
    // The stand-in main window is 700 x 500; the screen is 800 x 600.
    QTest::newRow("centred") << QPoint(50, 40) << QSize(400, 270) << QPoint(200, 155);
    // Centring gives x = 600 + (700 - 400) / 2 = 750, which would end at 1150, so x is pulled back
    // to 800 - 400 = 400. y = 100 + (500 - 270) / 2 = 215 fits unchanged.
    QTest::newRow("near the right edge") << QPoint(600, 100) << QSize(400, 270) << QPoint(400, 215);
    QTest::newRow("near the bottom edge") << QPoint(0, 400) << QSize(400, 270) << QPoint(150, 330);
    // Centring gives (-350, -285). The near edges are held one pixel inside the screen, hence 1
    // and not 0.
    QTest::newRow("above and left of the screen") << QPoint(-500, -400) << QSize(400, 270) << QPoint(1, 1);
    // Centring gives x = -150, but no position fits and the far edge wins over the near one: 800 -
    // 1000 = -200 and 600 - 700 = -100.
    QTest::newRow("larger than the screen") << QPoint(0, 0) << QSize(1000, 700) << QPoint(-200, -100);
}

void TestCouponDialog::centredOverTheAnchorOnItsScreen()
{
    QFETCH(QPoint, anchorPos);
    QFETCH(QSize, dialogSize);
    QFETCH(QPoint, expected);
    // The expected points are worked out for this screen, so another size has to stop the test
    // here and not as a puzzling position mismatch.
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 600));

    QWidget mainWindow;
    mainWindow.move(anchorPos); // the frame's corner
    mainWindow.resize(700, 500);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    QCOMPARE(mainWindow.pos(), anchorPos);

    CouponDialog dialog(nullptr, QStringLiteral("name"), QStringLiteral("5"), &mainWindow);
    dialog.setFixedSize(dialogSize);
    dialog.show();
    dialog.grab(); // placement happens on paint
    QTRY_COMPARE(dialog.pos(), expected);
}

void TestCouponDialog::anchorWinsOverTheActiveWindow()
{
    QWidget mainWindow;
    mainWindow.move(50, 40);
    mainWindow.resize(700, 500);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    // Toasts and the dialog itself are top-level windows too, and any of them may be active.
    QWidget toast;
    // Centring on the toast would give x = 500 + (200 - 400) / 2 = 400 and y = 400 + (60 - 270) /
    // 2 = 295, well apart from the (200, 155) that belongs to the main window.
    toast.setGeometry(500, 400, 200, 60);
    toast.show();
    QApplication::setActiveWindow(&toast);
    QVERIFY(QTest::qWaitForWindowActive(&toast));

    CouponDialog dialog(nullptr, QStringLiteral("name"), QStringLiteral("5"), &mainWindow);
    dialog.setFixedSize(400, 270);
    dialog.show();
    // Makes the dialog itself active before it paints, so placement based on the active window
    // would not find the anchor.
    QApplication::setActiveWindow(&dialog);
    dialog.grab();
    QTRY_COMPARE(dialog.pos(), QPoint(200, 155));
}

void TestCouponDialog::placementKeepsToTheGivenScreen_data()
{
    QTest::addColumn<QPoint>("anchorPos");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QPoint>("expected");
    // A 900 x 600 main window and a 400 x 270 dialog.
    const QRect second(1920, 0, 1280, 984);
    QTest::newRow("second screen, centred") << QPoint(2100, 100) << second << QPoint(2350, 265);
    QTest::newRow("second screen, near its right edge") << QPoint(3000, 100) << second << QPoint(2800, 265);
    // 1500 + (900 - 400) / 2 = 1750 lies left of the area, so x becomes 1920 + 1: the one pixel
    // margin counts from the area's own edge, not from the desktop origin.
    QTest::newRow("second screen, hanging off its left edge") << QPoint(1500, 100) << second << QPoint(1921, 265);
    // y = 700 + (600 - 270) / 2 = 865 would end at 1135, past 984, so it becomes 984 - 270 = 714.
    QTest::newRow("second screen, near its bottom edge") << QPoint(2100, 700) << second << QPoint(2350, 714);
    QTest::newRow("screen left of the primary")
        << QPoint(-1000, -300) << QRect(-1280, 0, 1280, 1024) << QPoint(-750, 1);
}

void TestCouponDialog::placementKeepsToTheGivenScreen()
{
    QFETCH(QPoint, anchorPos);
    QFETCH(QRect, area);
    QFETCH(QPoint, expected);
    QCOMPARE(CouponDialog::placement(anchorPos, QSize(900, 600), QSize(400, 270), area), expected);
}

QTEST_MAIN(TestCouponDialog)
#include "tst_coupondialog.moc"
