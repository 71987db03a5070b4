#pragma once

#include <QFrame>
#include <QScopedPointer>

namespace Ui {
class ImageShow;
}

class QPixmap;

// One picture stretched over the whole frame, whatever its aspect ratio.
// It shows the payment QR code, and screen readers call the picture that ("付款二维码").
class ImageShow : public QFrame
{
    Q_OBJECT

public:
    explicit ImageShow(QWidget *parent = nullptr);
    ~ImageShow() override;

    void setPixmap(const QPixmap &pixmap);

private:
    const QScopedPointer<Ui::ImageShow> ui;
};
