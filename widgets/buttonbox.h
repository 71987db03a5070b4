#pragma once

#include <QFrame>
#include <QPixmap>
#include <QScopedPointer>

namespace Ui {
class ButtonBox;
}

class QLabel;
class TriangleButton;

// The column beside the payment QR code: the Alipay and WeChat buttons, the back button, and a
// recommendation tag on the first payment button shown. Which method is offered and chosen is up to
// the page that holds the box.
class ButtonBox : public QFrame
{
    Q_OBJECT

public:
    explicit ButtonBox(QWidget *parent = nullptr);
    ~ButtonBox() override;

    TriangleButton *getAlipayButton() const;
    TriangleButton *getWechatButton() const;

signals:
    void renturnSignals();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const QScopedPointer<Ui::ButtonBox> ui;
    QPixmap badgePicture;
    QLabel *badge;
};
