/*
 * Turns the button's own Enter and Leave events into the mouseEnter and mouseLeft signals. Every
 * constructor installs the button as its own event filter, so eventFilter sees those events before
 * the button handles them.
 */
#include "custombtn.h"

#include <QEvent>

CustomBtn::CustomBtn(QWidget *parent)
    : QPushButton(parent)
{
    installEventFilter(this);
}

CustomBtn::CustomBtn(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    installEventFilter(this);
}

CustomBtn::CustomBtn(const QIcon &icon, const QString &text, QWidget *parent)
    : QPushButton(icon, text, parent)
{
    installEventFilter(this);
}

CustomBtn::CustomBtn(QPushButtonPrivate &dd, QWidget *parent)
    : QPushButton(dd, parent)
{
    installEventFilter(this);
}

bool CustomBtn::eventFilter(QObject *watched, QEvent *event)
{
    // Should the button also be made a filter for another object, that object's events give no
    // signals.
    if (watched == this) {
        if (event->type() == QEvent::Enter) {
            emit mouseEnter();
        } else if (event->type() == QEvent::Leave) {
            emit mouseLeft();
        }
    }
    // Only watching: the button still hovers, presses and clicks as any push button.
    return QPushButton::eventFilter(watched, event);
}
