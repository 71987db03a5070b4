#pragma once

#include <QLabel>

// A label that reports a left mouse press, for cells and tags the customer clicks.
class CustomLabel : public QLabel
{
    Q_OBJECT

public:
    explicit CustomLabel(QWidget *parent = nullptr);

signals:
    void click();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
