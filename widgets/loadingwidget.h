#pragma once

#include <QRect>
#include <QVector>
#include <QWidget>

class QTimer;

// Eight grey dots of growing and shrinking size on a circle, turning 30 degrees every 50 ms.
class LoadingWidget : public QWidget
{
    Q_OBJECT

public:
    explicit LoadingWidget(QWidget *parent = nullptr);

    // The eight dots for the current size, in painting order, relative to the centre and before
    // the turn of the current frame.
    QVector<QRect> dots() const;

public slots:
    void updateAnimation();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer *timer;
    int angle = 0; // degrees, one of 0, 30, ..., 330
};
