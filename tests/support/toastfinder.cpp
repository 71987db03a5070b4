/*
 * Picks toasts out of the application's top-level widgets by class name, then reads their labels
 * or deletes them.
 */
#include "toastfinder.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace {

bool isToast(const QWidget *window) { return window->inherits("ToastWindow"); }

} // namespace

QList<QWidget *> shownToasts()
{
    QList<QWidget *> found;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (isToast(window) && window->isVisible())
            found << window;
    }
    return found;
}

QStringList toastTexts()
{
    QStringList texts;
    for (QWidget *toast : shownToasts()) {
        const auto *label = toast->findChild<QLabel *>(QStringLiteral("ToastLabel"));
        texts << (label ? label->text() : QStringLiteral("<no ToastLabel>"));
    }
    return texts;
}

void dismissToasts()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        // topLevelWidgets() returned its own list, so deleting a window does not disturb the loop.
        // Deletion is immediate and needs no event loop.
        if (isToast(window))
            delete window;
    }
}
