#pragma once

#include <QPixmap>
#include <QPushButton>

// A payment-method button that can be marked as the chosen one: a blue border and a ticked corner.
class TriangleButton : public QPushButton
{
public:
    explicit TriangleButton(QWidget *parent = nullptr);

    void select();
    void unselect();
    bool isSelected() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyStyle();

    QPixmap marker;
    bool selected;
};
