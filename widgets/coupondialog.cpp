/*
 * Shows a frameless offer box with accept and reject buttons and keeps it centred over the
 * anchor's window. The constructor fills in icon and name, while price, headline and question
 * start empty and arrive through setters that update the label and the stored copy together. Each
 * paint event recomputes the position: placeOverAnchor gathers the window and screen geometry, and
 * the static placement does the arithmetic.
 */
#include "coupondialog.h"
#include "ui_coupondialog.h"

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

CouponDialog::CouponDialog(
    const QImage *icon, const QString &productName, const QString &amountText, QWidget *anchor, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::CouponDialog)
    , icon(icon)
    , productName(productName)
    , amount(amountText)
    , anchor(anchor)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint);
    if (icon && !icon->isNull()) {
        ui->couponDialogIconLabel->setPixmap(
            QPixmap::fromImage(*icon).scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }
    ui->couponDialogTitleLabel->setText(productName);
    // The icon stands for the product: a screen reader says its name.
    ui->couponDialogIconLabel->setAccessibleName(productName);
    setTabOrder(ui->couponDialogCancelButton, ui->couponDialogOkButton);
    // The three strings are still empty here, so this clears any text the form put in the labels
    // until the setters run.
    ui->couponDialogPriceLabel->setText(price);
    ui->label_3->setText(headlineText);
    ui->label_5->setText(questionText);
    connect(ui->couponDialogOkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui->couponDialogCancelButton, &QPushButton::clicked, this, &QDialog::reject);

    QFile sheet(QStringLiteral("://coupon_dialog.css"));
    if (sheet.open(QIODevice::ReadOnly))
        setStyleSheet(QString::fromUtf8(sheet.readAll()));
}

// Defined here because QScopedPointer needs the complete Ui type to delete it, and the header only
// forward-declares it.
CouponDialog::~CouponDialog() = default;

void CouponDialog::setPriceText(const QString &text)
{
    ui->couponDialogPriceLabel->setText(text);
    price = text;
}

void CouponDialog::setHeadline(const QString &text)
{
    ui->label_3->setText(text);
    headlineText = text;
}

void CouponDialog::setQuestion(const QString &text)
{
    ui->label_5->setText(text);
    questionText = text;
}

QPoint CouponDialog::placement(
    const QPoint &anchorPos, const QSize &anchorSize, const QSize &dialogSize, const QRect &area)
{
    int x = anchorPos.x() + (anchorSize.width() - dialogSize.width()) / 2;
    int y = anchorPos.y() + (anchorSize.height() - dialogSize.height()) / 2;
    const int left = area.x();
    const int top = area.y();
    // One past the last pixel, unlike QRect::right(), so x plus the width may equal it with the
    // dialog still fully inside.
    const int right = area.x() + area.width();
    const int bottom = area.y() + area.height();
    if (x < left + 1)
        x = left + 1;
    if (y < top + 1)
        y = top + 1;
    // Runs after the left check and so wins over it: in an area from 0 to 1920, a 400 wide dialog
    // at 1700 goes to 1520, and a 2000 wide one goes from 1 to -80.
    if (x + dialogSize.width() >= right)
        x = right - dialogSize.width();
    if (y + dialogSize.height() >= bottom)
        y = bottom - dialogSize.height();
    return QPoint(x, y);
}

void CouponDialog::placeOverAnchor()
{
    // The anchor names the main window explicitly: the list of top-level windows also holds this
    // dialog and any toast, in no defined order. Its own screen, not the primary one, keeps a
    // modal box on the monitor the customer is looking at.
    QWidget *window = anchor ? anchor->window() : nullptr;
    QScreen *screen = window ? window->screen() : this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Without a window the whole area stands in for the anchor, so the same arithmetic centres the
    // dialog on the screen.
    const QPoint anchorPos = window ? window->pos() : area.topLeft();
    const QSize anchorSize = window ? window->size() : area.size();
    const QPoint to = placement(anchorPos, anchorSize, size(), area);

    qDebug() << "screen size:" << area.width() << "--" << area.height();
    qDebug() << (window ? window->objectName() : QString());
    qDebug() << anchorSize.width() << "--" << anchorSize.height();
    qDebug() << anchorPos.x() << "--" << anchorPos.y();
    qDebug() << "-----coupon-------";
    qDebug() << objectName();
    qDebug() << width() << "--" << height();
    qDebug() << to.x() << "--" << to.y();
    qDebug() << "------------";
    move(to);
}

void CouponDialog::paintEvent(QPaintEvent *event)
{
    // Done on each paint, so the box catches up with a moved anchor at its next repaint.
    placeOverAnchor();
    QDialog::paintEvent(event);
}
