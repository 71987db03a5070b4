#pragma once

#include <QDialog>
#include <QPointer>
#include <QScopedPointer>

namespace Ui {
class CouponDialog;
}

class QImage;

// The frameless offer box of the leave-retention flow: product icon and name, a headline, a red
// offer line and a question, answered with "确定" (accepted) or "取消" (rejected).
class CouponDialog : public QDialog
{
    Q_OBJECT

public:
    // icon is not owned and may be null (the form's picture then stays). anchor is the window the
    // dialog centres over, normally the main window; with none the dialog centres on its screen.
    CouponDialog(const QImage *icon, const QString &productName, const QString &amountText, QWidget *anchor,
        QWidget *parent = nullptr);
    ~CouponDialog() override;

    void setPriceText(const QString &text);
    void setHeadline(const QString &text);
    void setQuestion(const QString &text);

    QString priceText() const { return price; }
    QString headline() const { return headlineText; }
    QString question() const { return questionText; }

    // Top-left corner for a dialog of dialogSize centred over a window whose frame starts at
    // anchorPos and whose contents are anchorSize, kept on area (a screen's available geometry):
    // at least one pixel in from its left and top edges, then pulled back so that the right and
    // bottom edges stay inside; a dialog larger than the area therefore starts left of it.
    static QPoint placement(
        const QPoint &anchorPos, const QSize &anchorSize, const QSize &dialogSize, const QRect &area);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void placeOverAnchor();

    const QScopedPointer<Ui::CouponDialog> ui;
    const QImage *icon;
    QString productName;
    QString amount; // kept with the offer, not shown
    QString price;
    QString headlineText;
    QString questionText;
    QPointer<QWidget> anchor;
};
