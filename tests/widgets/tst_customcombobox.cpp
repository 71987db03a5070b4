/*
 * Tests a combo box whose face is a line edit that opens the list when clicked, and the delegate
 * that draws centred entries. init() builds and shows a fresh box before every test function and
 * data row, and cleanup() deletes it, so entries and popup state do not carry over. The sizing
 * tests rely on the view getting its minimum size when the list opens, whether by showPopup(), by
 * mouse or by F4. The delegate test paints straight into an image and needs no view.
 */
#include "centeraligneddelegate.h"
#include "clickablelineedit.h"
#include "customcombobox.h"
#include "paintedbounds.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>

#include <QtTest>

namespace {

// Gives null when the line edit is missing or of another class, which is why callers check the
// result first.
ClickableLineEdit *faceOf(CustomComboBox &box) { return qobject_cast<ClickableLineEdit *>(box.lineEdit()); }

} // namespace

class TestCustomComboBox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void popupIsSizedToItsEntries_data();
    void popupIsSizedToItsEntries();
    void faceOpensPopupOnLeftClickOnly_data();
    void faceOpensPopupOnLeftClickOnly();
    void keyboardOpeningAppliesTheSameSizing();
    void faceTakesNoTextAndOffersNoMenu();
    void delegateDrawsCentredAtTenPointsWhateverTheModelSays_data();
    void delegateDrawsCentredAtTenPointsWhateverTheModelSays();

private:
    CustomComboBox *box = nullptr;
};

void TestCustomComboBox::init()
{
    box = new CustomComboBox;
    box->setFixedSize(190, 30);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
}

// Qt Test calls this after a failed test as well, so a box does not outlive the row that made it.
void TestCustomComboBox::cleanup()
{
    delete box;
    box = nullptr;
}

void TestCustomComboBox::popupIsSizedToItsEntries_data()
{
    QTest::addColumn<QStringList>("entries");
    QStringList twenty;
    for (int i = 1; i <= 20; ++i)
        twenty << QStringLiteral("Version %1").arg(i);

    QTest::newRow("empty box") << QStringList();
    QTest::newRow("widest entry in the middle")
        << QStringList { "Basic", "Professional edition for large offices", "Home" };
    QTest::newRow("twenty entries, height of the first sixteen") << twenty;
}

void TestCustomComboBox::popupIsSizedToItsEntries()
{
    QFETCH(QStringList, entries);
    box->addItems(entries);
    QAbstractItemView *list = box->view();

    box->showPopup();

    // Without entries only the 40 pixels of padding remain, and zero rows give zero height.
    // Visibility is not checked here, as QComboBox opens no list when it has no entries.
    if (entries.isEmpty()) {
        QCOMPARE(list->minimumWidth(), 40);
        QCOMPARE(list->minimumHeight(), 0);
        return;
    }
    QTRY_VERIFY(list->isVisible());
    int widest = 0;
    for (const QString &entry : entries)
        widest = qMax(widest, list->fontMetrics().horizontalAdvance(entry));
    // A lower bound: the widest text in the view's own font plus 40 pixels, wherever that entry
    // stands in the list.
    QVERIFY2(list->minimumWidth() >= widest + 40,
        qPrintable(QStringLiteral("minimum width %1 for an entry %2 wide").arg(list->minimumWidth()).arg(widest)));

    const int rowHeight = list->sizeHintForRow(0);
    QVERIFY(rowHeight > 0);
    // Three entries give three row heights, twenty give sixteen. The first row's height stands for
    // the others.
    QCOMPARE(list->minimumHeight(), rowHeight * qMin(entries.size(), 16));
    QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    if (entries.size() > 16)
        QVERIFY2(list->verticalScrollBar()->maximum() > 0, "the rows past sixteen must be reachable by scrolling");
}

void TestCustomComboBox::faceOpensPopupOnLeftClickOnly_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("opens");
    QTest::newRow("left") << int(Qt::LeftButton) << true;
    QTest::newRow("right") << int(Qt::RightButton) << false;
    QTest::newRow("middle") << int(Qt::MiddleButton) << false;
}

void TestCustomComboBox::faceOpensPopupOnLeftClickOnly()
{
    QFETCH(int, button);
    QFETCH(bool, opens);
    box->addItems({ "Basic", "Pro" });
    ClickableLineEdit *face = faceOf(*box);
    QVERIFY(face);
    // Has to exist before the click, because a spy records only what is emitted after its
    // creation.
    QSignalSpy clicked(face, &ClickableLineEdit::clicked);

    QTest::mouseClick(face, Qt::MouseButton(button), Qt::NoModifier, face->rect().center());

    QCOMPARE(clicked.count(), opens ? 1 : 0);
    if (opens) {
        QTRY_VERIFY(box->view()->isVisible());
        // An empty box gets exactly 40, so a larger value shows that the entries were measured on
        // this path too.
        QVERIFY(box->view()->minimumWidth() > 40);
    } else {
        // Leaves time for a popup opened through queued events; an immediate check could pass too
        // early.
        QTest::qWait(50);
        QVERIFY(!box->view()->isVisible());
    }
}

void TestCustomComboBox::keyboardOpeningAppliesTheSameSizing()
{
    box->addItems({ "Basic", "Pro" });
    // Adding entries does not set the height yet; sizing waits until the list opens.
    QCOMPARE(box->view()->minimumHeight(), 0);

    // QComboBox handles F4 itself by opening the popup, so this path does not pass through a click
    // on the face.
    QTest::keyClick(box, Qt::Key_F4);

    QTRY_VERIFY(box->view()->isVisible());
    QCOMPARE(box->view()->minimumHeight(), 2 * box->view()->sizeHintForRow(0));
}

void TestCustomComboBox::faceTakesNoTextAndOffersNoMenu()
{
    box->addItems({ "Basic", "Pro" });
    ClickableLineEdit *face = faceOf(*box);
    QVERIFY(face);
    QCOMPARE(face->text(), QStringLiteral("Basic"));
    QCOMPARE(face->alignment(), Qt::AlignCenter);

    QTest::keyClicks(face, "xyz");
    // Dragging across nearly the whole width would select the text in an ordinary line edit. The
    // selection is checked before the release, while the drag is still going on.
    QTest::mousePress(face, Qt::LeftButton, Qt::NoModifier, QPoint(5, 15));
    QTest::mouseMove(face, QPoint(face->width() - 5, 15));
    QCOMPARE(face->text(), QStringLiteral("Basic"));
    QVERIFY(!face->hasSelectedText());
    QTest::mouseRelease(face, Qt::LeftButton, Qt::NoModifier, QPoint(face->width() - 5, 15));
    // The left click may have opened the list, which would otherwise be found as the active popup
    // below.
    box->hidePopup();

    QContextMenuEvent menuRequest(
        QContextMenuEvent::Mouse, face->rect().center(), face->mapToGlobal(face->rect().center()));
    QApplication::sendEvent(face, &menuRequest);
    QTest::qWait(50);
    QWidget *popup = QApplication::activePopupWidget();
    // The message may be evaluated even when the check passes, hence the null test inside it.
    QVERIFY2(!popup, popup ? popup->metaObject()->className() : "");
}

void TestCustomComboBox::delegateDrawsCentredAtTenPointsWhateverTheModelSays_data()
{
    QTest::addColumn<int>("modelAlignment");
    QTest::addColumn<int>("optionPointSize");
    QTest::newRow("model says left, option 20 pt") << int(Qt::AlignLeft | Qt::AlignVCenter) << 20;
    QTest::newRow("model says right, option 6 pt") << int(Qt::AlignRight | Qt::AlignVCenter) << 6;
    // A negative value leaves the alignment role unset on the item.
    QTest::newRow("model says nothing, option 14 pt") << -1 << 14;
}

void TestCustomComboBox::delegateDrawsCentredAtTenPointsWhateverTheModelSays()
{
    QFETCH(int, modelAlignment);
    QFETCH(int, optionPointSize);
    const QString text = QStringLiteral("WWW");
    QStandardItemModel model;
    auto *item = new QStandardItem(text);
    if (modelAlignment >= 0)
        item->setData(modelAlignment, Qt::TextAlignmentRole);
    model.appendRow(item);

    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 300, 40);
    option.state = QStyle::State_Enabled;
    option.font.setPointSize(optionPointSize);
    option.palette.setColor(QPalette::Text, Qt::black);
    QImage image(300, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read.
        QPainter painter(&image);
        CenterAlignedDelegate().paint(&painter, option, model.index(0, 0));
    }

    const QRect ink = paintedBounds(image);
    QVERIFY(!ink.isEmpty());
    const int leftGap = ink.left();
    // QRect::right() is the last column inside the rectangle, hence the extra 1: ink from 120 to
    // 179 in the 300 wide image leaves 120 on both sides.
    const int rightGap = image.width() - 1 - ink.right();
    QVERIFY2(qAbs(leftGap - rightGap) <= 3,
        qPrintable(QStringLiteral("text ink spans %1..%2").arg(ink.left()).arg(ink.right())));
    QFont tenPoint = option.font;
    tenPoint.setPointSize(10);
    // The tight rectangle measures the drawn glyphs and not their advance, which makes it
    // comparable with the ink. Text at the option's 20 pt would be about twice as wide and fail.
    const int expectedWidth = QFontMetrics(tenPoint).tightBoundingRect(text).width();
    QVERIFY2(qAbs(ink.width() - expectedWidth) <= 3,
        qPrintable(QStringLiteral("ink %1 wide, 10 pt text is %2").arg(ink.width()).arg(expectedWidth)));
}

QTEST_MAIN(TestCustomComboBox)
#include "tst_customcombobox.moc"
