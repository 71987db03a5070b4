#pragma once

#include <QProgressBar>

// A pill-shaped progress bar: grey track, white fill, no text.
class EllipticalProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    explicit EllipticalProgressBar(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
