#include "customlabel.h"

#include <QMouseEvent>

CustomLabel::CustomLabel(QWidget *parent)
    : QLabel(parent, Qt::WindowFlags())
{
}

void CustomLabel::mousePressEvent(QMouseEvent *event)
{
    // The press stays with the label: no text selection starts and the parent never sees it.
    if (event->button() == Qt::LeftButton) {
        emit click();
    }
}
