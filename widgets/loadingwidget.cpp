/*
 * Animates a ring of dots: the timer calls updateAnimation, which advances the angle and requests
 * a repaint, and paintEvent draws the fixed layout from dots() turned by that angle. Twelve steps
 * of 50 ms make a full turn in about 600 ms.
 */
#include "loadingwidget.h"

#include <QPainter>
#include <QTimer>

#include <cmath>

namespace {
const int dotCount = 8;
const int stepDegrees = 30;
const int frameIntervalMs = 50;
}

LoadingWidget::LoadingWidget(QWidget *parent)
    : QWidget(parent)
    , timer(new QTimer(this))
{
    setFixedSize(100, 100);
    connect(timer, &QTimer::timeout, this, &LoadingWidget::updateAnimation);
    timer->start(frameIntervalMs);
}

QVector<QRect> LoadingWidget::dots() const
{
    const int side = qMin(width(), height()) - 10;
    const double radius = side / 2;
    QVector<QRect> result;
    result.reserve(dotCount);
    for (int i = 0; i < dotCount; ++i) {
        // 6.28 rather than 2*pi keeps the dots where the design has them.
        const double t = i * 6.28 * 0.125;
        // The first factor grows with i in whole pixels while the second shrinks: at side 90 the
        // diameters are 5, 9, 12, 13, 14, 12, 9 and 5.
        const int diameter = static_cast<int>((side * (i + 1) / 16) * (1 - 0.125 * i));
        const int cx = static_cast<int>(radius * std::cos(t));
        const int cy = static_cast<int>(radius * std::sin(t));
        result.append(QRect(cx - diameter / 2, cy - diameter / 2, diameter, diameter));
    }
    return result;
}

void LoadingWidget::updateAnimation()
{
    angle += stepDegrees;
    if (angle > 359) {
        angle -= 360;
    }
    update();
}

void LoadingWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving the origin to the centre before rotating makes the ring spin in place.
    painter.translate(width() / 2, height() / 2);
    painter.rotate(angle);
    painter.setBrush(QColor(152, 152, 152));
    for (const QRect &dot : dots()) {
        painter.drawEllipse(dot);
    }
}
