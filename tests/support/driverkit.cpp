/*
 * Finds the client's widgets by type and object name and operates them like a customer, driven by
 * a repeating timer on the GUI thread. On each tick watch() hands either the active message box or
 * the visible main window to a caller's step, and the step's answer decides whether the timer
 * starts again. Steps can use the form, page and box helpers here, and a Reporter writes their
 * progress to standard error.
 */
#include "driverkit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace driverkit {

long long monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250. The LL factor keeps the
    // product in long long.
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void Reporter::operator()(const QString &line) const
{
    if (stamp == Stamp::Monotonic)
        std::fprintf(stderr, "%s %lld %s\n", tag, monotonicMs(), line.toUtf8().constData());
    else
        std::fprintf(stderr, "%s %s\n", tag, line.toUtf8().constData());
    std::fflush(stderr);
}

QMainWindow *shownWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *window = qobject_cast<QMainWindow *>(widget);
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}

QWidget *visiblePage(QWidget *window, const QString &name)
{
    for (QWidget *page : window->findChildren<QWidget *>(name)) {
        if (page->isVisible())
            return page;
    }
    return nullptr;
}

bool ActivationForm::ready() const { return versions && versions->count() > 0 && phone && activate; }

void ActivationForm::press(const QString &number) const
{
    phone->setText(number);
    activate->click();
}

ActivationForm activationForm(QWidget *scope)
{
    // A widget that is not found leaves its pointer null, which ready() checks before press() may
    // use it.
    ActivationForm form;
    form.versions = scope->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
    form.phone = scope->findChild<QLineEdit *>(QStringLiteral("phoneNumberLineEdit"));
    form.activate = scope->findChild<QAbstractButton *>(QStringLiteral("activateButton"));
    return form;
}

void dismiss(QMessageBox *box)
{
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}

void watch(int intervalMs, BoxStep onBox, WindowStep onWindow)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(intervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, onBox = std::move(onBox), onWindow = std::move(onWindow)] {
        timer->stop();
        Next next = Next::Again;
        // A modal widget that is not a QMessageBox also gives null here, so the window step still
        // runs while such a dialog is open.
        auto *box = onBox ? qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) : nullptr;
        if (box)
            next = onBox(box);
        else if (QMainWindow *window = shownWindow())
            next = onWindow(window);
        // After Stop the timer stays idle and is freed with the application object, its parent.
        if (next == Next::Again)
            timer->start();
    });
    timer->start();
}

} // namespace driverkit
