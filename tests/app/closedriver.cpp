// Preloaded into the real client by the exit tests. It plays a customer who presses "立即激活"
// and closes the window a while later, and reports each step on standard error with the
// monotonic clock, so that the test can measure how long the program takes to end.
//   CLOSE_DRIVER_PHONE     the number to type; without it nothing is pressed
//   CLOSE_DRIVER_AFTER_MS  how long after the press (or the window showing) to close it
//   CLOSE_DRIVER_SHOT      a PNG file to save the window's picture in right before closing it
// The driver's start (the application object's construction) is reported first; an error box is
// reported and dismissed.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void report(const QString &line)
{
    std::fprintf(stderr, "DRIVER %lld %s\n", monotonicMs(), line.toUtf8().constData());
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

void closeLater(QMainWindow *window)
{
    const int afterMs = qEnvironmentVariableIntValue("CLOSE_DRIVER_AFTER_MS");
    QTimer::singleShot(afterMs, window, [window] {
        const QString shot = qEnvironmentVariable("CLOSE_DRIVER_SHOT");
        if (!shot.isEmpty())
            window->grab().save(shot);
        report(QStringLiteral("closing"));
        window->close();
    });
}

void drive()
{
    report(QStringLiteral("started"));
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            report(QStringLiteral("box title=%1 text=%2").arg(box->windowTitle(), box->text()));
            box->button(QMessageBox::Ok)->click();
            return;
        }
        QMainWindow *window = shownWindow();
        if (!window)
            return;
        const QString phone = qEnvironmentVariable("CLOSE_DRIVER_PHONE");
        if (phone.isEmpty()) {
            timer->stop();
            report(QStringLiteral("shown"));
            closeLater(window);
            return;
        }
        auto *versions = window->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
        auto *phoneField = window->findChild<QLineEdit *>(QStringLiteral("phoneNumberLineEdit"));
        auto *activate = window->findChild<QAbstractButton *>(QStringLiteral("activateButton"));
        if (!versions || versions->count() == 0 || !phoneField || !activate)
            return;
        timer->stop();
        phoneField->setText(phone);
        activate->click();
        report(QStringLiteral("pressed"));
        closeLater(window);
    });
    timer->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
