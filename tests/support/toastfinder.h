#pragma once

#include <QList>
#include <QStringList>

class QWidget;

// Finds the program's toasts among the top-level windows, as a customer would see them. Toasts are
// recognised by their class name, so tests of any layer can use this without linking the widgets.

// The toasts now shown, in no particular order.
QList<QWidget *> shownToasts();

// The text of each shown toast; a toast without its "ToastLabel" reads as "<no ToastLabel>".
QStringList toastTexts();

// Deletes every toast, shown or closing, so that the next case starts without any.
void dismissToasts();
