/*
 * Drives three small widgets with synthetic input and checks what they signal, what style text
 * they hold and what they paint. The label and button tests put the widget inside a window, move
 * or press the mouse on it, and compare signal counts with counters kept by the two helper
 * subclasses. The triangle button tests switch the selection, then compare the sheet text, or grab
 * the widget and compare its pixels with the marker picture from the resource bundle. Most tests
 * have a _data function whose rows Qt Test feeds to the slot of the same name, one run per row.
 */
#include "custombtn.h"
#include "customlabel.h"
#include "trianglebutton.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>

#include <QtTest>

namespace {

// Records the presses that reach it, to see whether a child passed one on.
class PressRecorder : public QWidget
{
public:
    int presses = 0;

protected:
    // The base handler is not called: it would ignore the event and let it travel on to the next
    // parent.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// Counts what reaches the button's own handlers once its event filter has looked at the event.
class ProbeBtn : public CustomBtn
{
public:
    using CustomBtn::CustomBtn;
    int enters = 0;
    int leaves = 0;

protected:
    // Counts first, then forwards. A filter that returned true for the event would stop it before
    // this point, so the counter would stay behind the signal count.
    void enterEvent(QEvent *event) override
    {
        ++enters;
        CustomBtn::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        ++leaves;
        CustomBtn::leaveEvent(event);
    }
};

// Both sides of a pixel comparison go through the same 32-bit format, so equal colours give equal
// values. The grab paints the widget there and then, with no need to wait for a repaint.
QImage rendered(QWidget &widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// How many fully opaque pixels of the marker appear unchanged in the button's bottom-right corner.
int markerPixelsShown(const QImage &button, const QImage &marker, int *opaque)
{
    // A 19 x 19 marker in a 128 x 40 button starts at (109, 21). The button must be at least as
    // large as the marker, or the corner turns negative and the lookups fall outside the image.
    const QPoint corner(button.width() - marker.width(), button.height() - marker.height());
    int shown = 0;
    *opaque = 0;
    for (int y = 0; y < marker.height(); ++y) {
        for (int x = 0; x < marker.width(); ++x) {
            // Partly transparent pixels blend with whatever lies beneath and cannot match exactly,
            // so they are left out of both counts.
            if (qAlpha(marker.pixel(x, y)) != 255)
                continue;
            ++*opaque;
            if (button.pixel(corner + QPoint(x, y)) == marker.pixel(x, y))
                ++shown;
        }
    }
    return shown;
}

} // namespace

class TestSmallButtons : public QObject
{
    Q_OBJECT

private slots:
    void labelReportsLeftPressOnly_data();
    void labelReportsLeftPressOnly();

    void buttonReportsEnterAndLeave_data();
    void buttonReportsEnterAndLeave();
    void buttonWatchesOnlyItself();

    void triangleStyleText_data();
    void triangleStyleText();
    void triangleSelectionIsDrawn_data();
    void triangleSelectionIsDrawn();
    void triangleWithoutMarkerPictureDrawsNoMarker();
};

void TestSmallButtons::labelReportsLeftPressOnly_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("clicks");
    // The button travels as an int, to match the column type, and is cast back where the press is
    // sent.
    QTest::newRow("left") << int(Qt::LeftButton) << 1;
    QTest::newRow("right") << int(Qt::RightButton) << 0;
    QTest::newRow("middle") << int(Qt::MiddleButton) << 0;
}

void TestSmallButtons::labelReportsLeftPressOnly()
{
    QFETCH(int, button);
    QFETCH(int, clicks);
    PressRecorder parent;
    parent.resize(200, 60);
    auto *label = new CustomLabel(&parent);
    label->setGeometry(10, 10, 150, 30);
    label->setText(QStringLiteral("ABCD-EFGH"));
    // With this flag a plain QLabel selects text when dragged over, so the last check of the test
    // has something to rule out.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy clicked(label, &CustomLabel::click);

    // Press near the left end, drag across the text, release near the right end: the gesture that
    // would select text.
    QTest::mousePress(label, Qt::MouseButton(button), Qt::NoModifier, QPoint(5, 15));
    QTest::mouseMove(label, QPoint(140, 15));
    QTest::mouseRelease(label, Qt::MouseButton(button), Qt::NoModifier, QPoint(140, 15));

    QCOMPARE(clicked.count(), clicks);
    // Holds for the right and middle rows too: a press that gives no click must still be accepted
    // by the label, or Qt would offer it to the parent.
    QCOMPARE(parent.presses, 0);
    QVERIFY2(!label->hasSelectedText(), "a press on the label must not start a text selection");
}

void TestSmallButtons::buttonReportsEnterAndLeave_data()
{
    QTest::addColumn<int>("constructor");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<int>("crossings");
    // The first column picks the constructor in the switch below; crossings is the number of
    // enters, and of leaves, that one trip over the button must give.
    QTest::newRow("parent only") << 0 << false << 1;
    QTest::newRow("text and parent") << 1 << false << 1;
    QTest::newRow("icon, text and parent") << 2 << false << 1;
    QTest::newRow("hidden button") << 1 << true << 0;
}

void TestSmallButtons::buttonReportsEnterAndLeave()
{
    QFETCH(int, constructor);
    QFETCH(bool, hidden);
    QFETCH(int, crossings);
    QWidget window;
    window.resize(300, 120);
    const QIcon icon(QStringLiteral(":/resource/custom_service_btn_icon.png"));
    ProbeBtn *button = nullptr;
    switch (constructor) {
    case 0:
        button = new ProbeBtn(&window);
        break;
    case 1:
        button = new ProbeBtn(QStringLiteral("查看赠品"), &window);
        break;
    default:
        button = new ProbeBtn(icon, QStringLiteral("查看赠品"), &window);
        // Shows that the icon argument reached the button.
        QVERIFY(!button->icon().isNull());
        break;
    }
    QCOMPARE(button->parentWidget(), &window);
    if (constructor > 0)
        QCOMPARE(button->text(), QStringLiteral("查看赠品"));
    button->setGeometry(20, 20, 120, 40);
    button->setHidden(hidden);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Parks the pointer at (250, 100), outside the button's 20 to 139 by 20 to 59, before the
    // spies start. The probe's own counters run from construction, so an earlier enter would upset
    // them.
    QTest::mouseMove(&window, QPoint(250, 100));
    QSignalSpy entered(button, &CustomBtn::mouseEnter);
    QSignalSpy left(button, &CustomBtn::mouseLeft);
    QSignalSpy clicked(button, &QPushButton::clicked);

    // Window point (80, 40) is (60, 20) inside the button, whose corner is at (20, 20).
    QTest::mouseMove(&window, QPoint(80, 40));
    if (!hidden) {
        QTRY_COMPARE(entered.count(), 1);
        QCOMPARE(left.count(), 0);
        // The click comes while the pointer is inside, to show that the event filter lets presses
        // and releases through as well.
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
        QCOMPARE(clicked.count(), 1);
    }
    QTest::mouseMove(&window, QPoint(250, 100));
    QTRY_COMPARE(left.count(), crossings);

    QCOMPARE(entered.count(), crossings);
    // The filter only listens: the button's own handlers still get every crossing.
    QCOMPARE(button->enters, crossings);
    QCOMPARE(button->leaves, crossings);
}

void TestSmallButtons::buttonWatchesOnlyItself()
{
    CustomBtn button;
    QWidget other;
    // Makes the button filter a second widget's events, so its filter is called with a watched
    // object other than itself. Those events must not be reported as its own.
    other.installEventFilter(&button);
    QSignalSpy entered(&button, &CustomBtn::mouseEnter);
    QSignalSpy left(&button, &CustomBtn::mouseLeft);

    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    // sendEvent delivers before it returns, so the counts can be compared without waiting.
    QApplication::sendEvent(&other, &enter);
    QApplication::sendEvent(&other, &leave);

    QCOMPARE(entered.count(), 0);
    QCOMPARE(left.count(), 0);
}

void TestSmallButtons::triangleStyleText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("presetSheet");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QString>("sheet");

    // The sheets are compared as whole strings, so line breaks, indentation and the case of the
    // colour digits count as well.
    const QString alipaySelected = "QPushButton#alipayButton {\n"
                                   "    border-radius: 3px;\n"
                                   "    border: 1px solid #0079F6;\n"
                                   "    color: black;\n"
                                   "    font-size: 18px;\n"
                                   "    padding-left: -18px;\n"
                                   "    text-align: center;\n"
                                   "}";
    const QString alipayUnselected = "QPushButton#alipayButton {\n"
                                     "    border-radius: 3px;\n"
                                     "    border: 1px solid #E2E2E2;\n"
                                     "    color: black;\n"
                                     "    font-size: 18px;\n"
                                     "    padding-left: -18px;\n"
                                     "    text-align: center;\n"
                                     "}";
    const QString wechatSelected = "QPushButton#wechatButton {\n"
                                   "    border-radius: 3px;\n"
                                   "    border: 1px solid #0079F6;\n"
                                   "    color: black;\n"
                                   "    font-size: 17px;\n"
                                   "    padding-left: -10px;\n"
                                   "    text-align: center;\n"
                                   "}";
    // Here the left padding changes with the state, -10px selected and -7px unselected, while the
    // alipay sheets keep -18px in both.
    const QString wechatUnselected = "QPushButton#wechatButton {\n"
                                     "    border-radius: 3px;\n"
                                     "    border: 1px solid #E2E2E2;\n"
                                     "    color: black;\n"
                                     "    font-size: 17px;\n"
                                     "    padding-left: -7px;\n"
                                     "    text-align: center;\n"
                                     "}";
    const QString red = "QPushButton { color: red; }";

    QTest::newRow("alipay, selected") << "alipayButton" << QString() << QStringList { "select" } << true
                                      << alipaySelected;
    QTest::newRow("alipay, unselected") << "alipayButton" << QString() << QStringList { "unselect" } << false
                                        << alipayUnselected;
    // A second step has to replace the first sheet, not add to it: the result equals that of a
    // single select.
    QTest::newRow("alipay, unselected then selected")
        << "alipayButton" << QString() << QStringList { "unselect", "select" } << true << alipaySelected;
    QTest::newRow("wechat, selected") << "wechatButton" << QString() << QStringList { "select" } << true
                                      << wechatSelected;
    QTest::newRow("wechat, selected then unselected")
        << "wechatButton" << QString() << QStringList { "select", "unselect" } << false << wechatUnselected;
    QTest::newRow("name differs in case keeps its sheet")
        << "AlipayButton" << red << QStringList { "select" } << true << red;
    // The selected flag follows the steps even where the name has no sheet of its own and the
    // preset stays.
    QTest::newRow("other name keeps its sheet when unselected")
        << "customService" << red << QStringList { "select", "unselect" } << false << red;
    QTest::newRow("no name keeps no sheet") << QString() << QString() << QStringList { "select" } << true << QString();
}

void TestSmallButtons::triangleStyleText()
{
    QFETCH(QString, name);
    QFETCH(QString, presetSheet);
    QFETCH(QStringList, steps);
    QFETCH(bool, selected);
    QFETCH(QString, sheet);
    TriangleButton button;
    button.setObjectName(name);
    button.setStyleSheet(presetSheet);
    // Naming and styling the button must leave it unselected, with the preset untouched, so later
    // differences come from the steps alone.
    QVERIFY(!button.isSelected());
    QCOMPARE(button.styleSheet(), presetSheet);

    // A step other than "select" counts as unselect, so a misspelt step in a row would not be
    // noticed here.
    for (const QString &step : steps) {
        if (step == "select")
            button.select();
        else
            button.unselect();
    }

    QCOMPARE(button.isSelected(), selected);
    QCOMPARE(button.styleSheet(), sheet);
}

void TestSmallButtons::triangleSelectionIsDrawn_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("selected");
    // Lower-case digits, because QColor::name() writes them so, though the sheets use upper case.
    // An empty value skips the border check.
    QTest::addColumn<QString>("border");
    QTest::newRow("alipay, selected") << "alipayButton" << true << "#0079f6";
    QTest::newRow("alipay, unselected") << "alipayButton" << false << "#e2e2e2";
    QTest::newRow("wechat, selected") << "wechatButton" << true << "#0079f6";
    QTest::newRow("wechat, unselected") << "wechatButton" << false << "#e2e2e2";
    QTest::newRow("other name, selected: marker only") << "otherButton" << true << QString();
}

void TestSmallButtons::triangleSelectionIsDrawn()
{
    QFETCH(QString, name);
    QFETCH(bool, selected);
    QFETCH(QString, border);
    const QImage marker
        = QImage(QStringLiteral(":/resource/selected_19x19.png")).convertToFormat(QImage::Format_ARGB32);
    // A picture that failed to load would have size 0 x 0, so this stops the test before the
    // marker is used.
    QCOMPARE(marker.size(), QSize(19, 19));
    QWidget window;
    auto *button = new TriangleButton(&window);
    button->setObjectName(name);
    button->setText(QStringLiteral("支付宝"));
    button->setGeometry(10, 10, 128, 40);
    window.resize(150, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    if (selected)
        button->select();
    else
        button->unselect();
    const QImage image = rendered(*button);

    if (!border.isEmpty()) {
        // Samples the middle of the top and left edges, (64, 0) and (0, 20) for a 128 x 40 image,
        // clear of the 3px rounded corners. The border is 1px wide, so the outermost row and
        // column are the ones to read.
        QCOMPARE(QColor(image.pixel(image.width() / 2, 0)).name(), border);
        QCOMPARE(QColor(image.pixel(0, image.height() / 2)).name(), border);
    }
    int opaque = 0;
    const int shown = markerPixelsShown(image, marker, &opaque);
    // With no opaque pixel the selected case would compare 0 with 0 and prove nothing.
    QVERIFY(opaque > 0);
    // When selected, each opaque marker pixel must appear unchanged, so nothing may be painted
    // over it. When unselected, some pixels may happen to equal the button's own colour, hence a
    // limit of half rather than zero.
    if (selected)
        QCOMPARE(shown, opaque);
    else
        QVERIFY2(shown < opaque / 2, qPrintable(QStringLiteral("%1 of %2 marker pixels drawn").arg(shown).arg(opaque)));
}

void TestSmallButtons::triangleWithoutMarkerPictureDrawsNoMarker()
{
    // Without the bundle the marker picture cannot load, as with a damaged or missing entry.
    Q_CLEANUP_RESOURCE(resources);
    // Must be built between the cleanup and the init: the test expects a picture missing at
    // construction to stay missing, even once the bundle is back.
    TriangleButton plain;
    Q_INIT_RESOURCE(resources);
    // Confirms the bundle is registered again, since the second button and other tests depend on
    // it.
    QVERIFY(!QImage(QStringLiteral(":/resource/selected_19x19.png")).isNull());
    TriangleButton withMarker;
    // Both buttons get the same name and size, so their unselected pictures should match and one
    // baseline serves for both.
    for (TriangleButton *button : { &plain, &withMarker }) {
        button->setObjectName(QStringLiteral("plainButton"));
        button->resize(128, 40);
        button->show();
        QVERIFY(QTest::qWaitForWindowExposed(button));
    }
    const QImage unselected = rendered(plain);

    plain.select();
    withMarker.select();

    QVERIFY(plain.isSelected());
    // The selection is recorded, yet the picture stays identical to the baseline. The check on the
    // second button shows that the comparison would notice a marker.
    QCOMPARE(rendered(plain), unselected);
    QVERIFY2(rendered(withMarker) != unselected, "a button whose marker loaded must draw it when selected");
}

QTEST_MAIN(TestSmallButtons)
#include "tst_smallbuttons.moc"
