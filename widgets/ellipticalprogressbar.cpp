#include "ellipticalprogressbar.h"

#include <QPainter>

EllipticalProgressBar::EllipticalProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
}

void EllipticalProgressBar::paintEvent(QPaintEvent *)
{
    const int w = width();
    const int h = height();
    const int radius = h / 2;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    painter.setBrush(QColor(219, 219, 219));
    painter.drawRoundedRect(QRectF(0, 0, w - 1, h - 1), radius, radius);

    // A reset bar reports minimum - 1, and a busy bar has no maximum: both show the bare track.
    if (maximum() <= 0 || value() <= 0) {
        return;
    }
    const int fillWidth = (w - 5) * value() / maximum();
    painter.setBrush(QColor(255, 255, 255));
    painter.drawRoundedRect(QRectF(2.0, 2.0, fillWidth, h - 5), radius, radius);
}
