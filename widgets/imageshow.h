#pragma once

#include <QFrame>
#include <QScopedPointer>

namespace Ui {
class ImageShow;
}

class QPixmap;

// One picture stretched over the whole frame, whatever its aspect ratio.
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
