/*
 * Checks the payment button column: its order and sizes, the signal of its back button, and the
 * small picture label that sits on the first payment button shown. Each test gets a new box, and
 * tests that depend on geometry or clicks show it and wait for exposure first. Badge positions are
 * read after settleAndPaint(), because hiding or showing a button only schedules a new layout.
 * Most expected values are exact pixels, so a change to the form's sizes must be matched here.
 */
#include "buttonbox.h"
#include "trianglebutton.h"

#include <QBoxLayout>
#include <QImage>
#include <QLabel>
#include <QSpacerItem>

#include <QtTest>

namespace {

QLabel *badgeOf(ButtonBox &box)
{
    // The box's only direct label child.
    const QList<QLabel *> labels = box.findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    // Any count other than one gives null, so a second direct label would fail the callers' checks
    // instead of being mistaken for the badge.
    return labels.size() == 1 ? labels.first() : nullptr;
}

// Lets a pending relayout happen, then paints the box the way the screen would.
void settleAndPaint(ButtonBox &box)
{
    // Delivers the layout request that a hide or show has posted; activate() then redoes the
    // layout if it is still outdated, and repaint() paints at once instead of waiting for the
    // event loop.
    QCoreApplication::sendPostedEvents();
    box.layout()->activate();
    box.repaint();
}

} // namespace

class TestButtonBox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formHoldsTheButtonsInOrder_data();
    void formHoldsTheButtonsInOrder();
    void spacerSeparatesTheBackButton();
    void onlyTheBackButtonReportsReturn_data();
    void onlyTheBackButtonReportsReturn();
    void badgeSitsOnFirstShownPaymentButton_data();
    void badgeSitsOnFirstShownPaymentButton();
    void badgeStaysWhenNoPaymentButtonIsShown();
    void badgeShowsTheTagPicture();

private:
    ButtonBox *box = nullptr;
};

void TestButtonBox::init()
{
    box = new ButtonBox;
    // The height matters to the spacer test, which expects spare room in the column.
    box->resize(200, 300);
}

void TestButtonBox::cleanup()
{
    delete box;
    box = nullptr;
}

void TestButtonBox::formHoldsTheButtonsInOrder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("iconSize");
    // The picture's own size, which may differ from the size the button draws it at: alipay's is
    // 41x32 and is fitted into 36x36.
    QTest::addColumn<QSize>("pictureSize");
    QTest::newRow("alipay") << "alipayButton" << 0 << "支付宝" << QSize(36, 36) << QSize(41, 32);
    QTest::newRow("wechat") << "wechatButton" << 1 << "微信支付" << QSize(26, 26) << QSize(32, 32);
    // Position 3, because the spacer takes index 2 in the layout. A default QSize is invalid and
    // marks a button that must have no icon.
    QTest::newRow("back") << "returnButton" << 3 << "返回重选" << QSize() << QSize();
}

void TestButtonBox::formHoldsTheButtonsInOrder()
{
    QFETCH(QString, name);
    QFETCH(int, position);
    QFETCH(QString, text);
    QFETCH(QSize, iconSize);
    QFETCH(QSize, pictureSize);
    QCOMPARE(box->objectName(), QStringLiteral("ButtonBox"));

    auto *button = box->findChild<QPushButton *>(name);
    QVERIFY(button);
    QCOMPARE(box->layout()->indexOf(button), position);
    QCOMPARE(button->text(), text);
    // Equal minimum and maximum sizes keep the layout from stretching the button.
    QCOMPARE(button->minimumSize(), QSize(128, 40));
    QCOMPARE(button->maximumSize(), QSize(128, 40));
    QVERIFY(!button->isFlat());
    if (iconSize.isValid()) {
        QCOMPARE(button->iconSize(), iconSize);
        QCOMPARE(button->icon().availableSizes(), QList<QSize> { pictureSize });
    } else {
        QVERIFY(button->icon().isNull());
    }
    if (position == 0)
        QCOMPARE(static_cast<QPushButton *>(box->getAlipayButton()), button);
    if (position == 1)
        QCOMPARE(static_cast<QPushButton *>(box->getWechatButton()), button);
}

void TestButtonBox::spacerSeparatesTheBackButton()
{
    // spacerItem() gives null if the item at this index is a widget, so the next check also
    // confirms the order.
    QSpacerItem *spacer = box->layout()->itemAt(2)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(20, 40));
    QCOMPARE(spacer->expandingDirections(), Qt::Vertical);

    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    auto *back = box->findChild<QPushButton *>(QStringLiteral("returnButton"));
    // Three buttons of 40 take 120 of the 300 pixels, leaving 180 for spacer, gaps and margins. A
    // gap above 100 is possible only if the spacer gets most of that.
    QVERIFY2(back->y() - box->getWechatButton()->geometry().bottom() > 100,
        "the spare height goes between the payment buttons and the back button");
}

void TestButtonBox::onlyTheBackButtonReportsReturn_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<int>("returns");
    QTest::newRow("back, once") << "returnButton" << 1 << 1;
    QTest::newRow("back, three times") << "returnButton" << 3 << 3;
    QTest::newRow("alipay") << "alipayButton" << 2 << 0;
    QTest::newRow("wechat") << "wechatButton" << 2 << 0;
}

void TestButtonBox::onlyTheBackButtonReportsReturn()
{
    QFETCH(QString, name);
    QFETCH(int, clicks);
    QFETCH(int, returns);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    auto *button = box->findChild<QPushButton *>(name);
    QVERIFY(button);
    QSignalSpy returned(box, &ButtonBox::renturnSignals);
    // Proves that the clicks reached the button; without it, zero returns for a payment button
    // could just mean that the clicks missed.
    QSignalSpy clicked(button, &QPushButton::clicked);

    for (int i = 0; i < clicks; ++i)
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());

    QCOMPARE(clicked.count(), clicks);
    QCOMPARE(returned.count(), returns);
}

void TestButtonBox::badgeSitsOnFirstShownPaymentButton_data()
{
    QTest::addColumn<bool>("alipayShown");
    QTest::addColumn<bool>("wechatShown");
    // The button the badge must sit on; empty means that it stays at the box's origin.
    QTest::addColumn<QString>("anchor");
    QTest::newRow("both offered: on alipay") << true << true << "alipayButton";
    QTest::newRow("alipay only") << true << false << "alipayButton";
    QTest::newRow("wechat only: on wechat") << false << true << "wechatButton";
    QTest::newRow("none: never placed, top-left") << false << false << "";
}

void TestButtonBox::badgeSitsOnFirstShownPaymentButton()
{
    QFETCH(bool, alipayShown);
    QFETCH(bool, wechatShown);
    QFETCH(QString, anchor);
    // Set before the box is first shown, so the badge has had no earlier button to be placed on.
    box->getAlipayButton()->setVisible(alipayShown);
    box->getWechatButton()->setVisible(wechatShown);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));

    settleAndPaint(*box);

    QLabel *badge = badgeOf(*box);
    QVERIFY(badge);
    QVERIFY(badge->isVisible());
    if (anchor.isEmpty()) {
        QCOMPARE(badge->pos(), QPoint(0, 0));
        return;
    }
    auto *button = box->findChild<QPushButton *>(anchor);
    // The badge is 48x18 and the button 128x40. From x 95 it ends at 143, so it sticks out 15
    // pixels to the right, and it begins 8 pixels above the button's top edge.
    QCOMPARE(badge->pos(), button->pos() + QPoint(95, -8));
}

void TestButtonBox::badgeStaysWhenNoPaymentButtonIsShown()
{
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    settleAndPaint(*box);
    QLabel *badge = badgeOf(*box);
    QVERIFY(badge);
    // Kept as a fixed point, since the comparisons below must not follow the button if it moves.
    const QPoint onAlipay = box->getAlipayButton()->pos() + QPoint(95, -8);
    QCOMPARE(badge->pos(), onAlipay);

    box->getAlipayButton()->hide();
    box->getWechatButton()->hide();
    settleAndPaint(*box);
    // With both buttons hidden the badge keeps its last place and does not return to the origin.
    QCOMPARE(badge->pos(), onAlipay);

    // Offering WeChat again moves the tag onto it, now at the top of the column.
    box->getWechatButton()->show();
    settleAndPaint(*box);
    // The layout skips hidden widgets, so alipay's geometry is still its old one while WeChat
    // takes the top place. Both positions are therefore equal, and the badge's coordinates stay
    // the same although its button has changed.
    QCOMPARE(box->getWechatButton()->pos(), box->getAlipayButton()->pos());
    QCOMPARE(badge->pos(), onAlipay);
    box->getAlipayButton()->show();
    settleAndPaint(*box);
    QVERIFY(box->getWechatButton()->y() > box->getAlipayButton()->y());
    QCOMPARE(badge->pos(), onAlipay);
}

void TestButtonBox::badgeShowsTheTagPicture()
{
    QLabel *badge = badgeOf(*box);
    QVERIFY(badge);
    QCOMPARE(badge->minimumSize(), QSize(48, 18));
    QCOMPARE(badge->maximumSize(), QSize(48, 18));
    const QImage tag(QStringLiteral(":/resource/shit.png"));
    QCOMPARE(tag.size(), QSize(40, 20));
    // Pixmaps hold premultiplied pixels, so compare in that form.
    QCOMPARE(badge->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
        tag.convertToFormat(QImage::Format_ARGB32_Premultiplied));

    // Painted over the button's corner, not under it.
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    settleAndPaint(*box);
    const QImage image = box->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage tag32 = tag.convertToFormat(QImage::Format_ARGB32);
    // The label is 18 high and the picture 20, so centring puts the picture's top at -1 and row 9
    // of the label shows row 10 of the picture. That is why y is 9 here and 10 in the comparison.
    // The point also lies below the button's top edge, where the two overlap.
    const QPoint inside = badge->pos() + QPoint(4, 9);
    QCOMPARE(QColor(image.pixel(inside)).name(), QColor(tag32.pixel(4, 10)).name());
}

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestButtonBox)
#include "tst_buttonbox.moc"
