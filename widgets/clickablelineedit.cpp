#include "clickablelineedit.h"

#include <QMouseEvent>

ClickableLineEdit::ClickableLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void ClickableLineEdit::mousePressEvent(QMouseEvent *)
{
    // Swallowed so that a press neither places the cursor nor starts a selection.
}

void ClickableLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease && event->button() == Qt::LeftButton) {
        emit clicked();
    }
}
