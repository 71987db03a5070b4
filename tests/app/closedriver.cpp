// Preloaded into the real client by the exit tests. It plays a customer who presses "立即激活"
// and closes the window a while later, and reports each step on standard error with the
// monotonic clock, so that the test can measure how long the program takes to end.
//   CLOSE_DRIVER_PHONE     the number to type; without it nothing is pressed
//   CLOSE_DRIVER_AFTER_MS  how long after the press (or the window showing) to close it; -1 never
//                          (the close then comes from outside, as a window manager's request)
//   CLOSE_DRIVER_TYPE_ONLY when set, the number is typed and "typed" reported, but nothing pressed
//   CLOSE_DRIVER_SHOT      a PNG file to save the window's picture in right before closing it
//   CLOSE_DRIVER_DROP_QUIT when set, the toolkit's own posted quit request (QEvent::Quit) never
//                          reaches the application, as happens when it is refused or lost
// The driver's start (the application object's construction) is reported first; an error box is
// reported and dismissed.
#include "driverkit.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

namespace {

using namespace driverkit;

constexpr Reporter report("DRIVER", Reporter::Stamp::Monotonic);

void closeLater(QMainWindow *window)
{
    const int afterMs = qEnvironmentVariableIntValue("CLOSE_DRIVER_AFTER_MS");
    if (afterMs < 0)
        return;
    QTimer::singleShot(afterMs, window, [window] {
        const QString shot = qEnvironmentVariable("CLOSE_DRIVER_SHOT");
        if (!shot.isEmpty())
            window->grab().save(shot);
        report(QStringLiteral("closing"));
        window->close();
    });
}

// Swallows the quit requests posted to the application object.
class QuitDropper : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        return watched == qApp && event->type() == QEvent::Quit;
    }
};

void drive()
{
    report(QStringLiteral("started"));
    if (!qEnvironmentVariableIsEmpty("CLOSE_DRIVER_DROP_QUIT"))
        qApp->installEventFilter(new QuitDropper(qApp));
    watch(
        20,
        [](QMessageBox *box) {
            report(QStringLiteral("box title=%1 text=%2").arg(box->windowTitle(), box->text()));
            dismiss(box);
            return Next::Again;
        },
        [](QMainWindow *window) {
            const QString phone = qEnvironmentVariable("CLOSE_DRIVER_PHONE");
            if (phone.isEmpty()) {
                report(QStringLiteral("shown"));
                closeLater(window);
                return Next::Stop;
            }
            const ActivationForm form = activationForm(window);
            if (!form.ready())
                return Next::Again;
            if (!qEnvironmentVariableIsEmpty("CLOSE_DRIVER_TYPE_ONLY")) {
                form.phone->setFocus();
                form.phone->setText(phone);
                report(QStringLiteral("typed"));
                return Next::Stop;
            }
            form.press(phone);
            report(QStringLiteral("pressed"));
            closeLater(window);
            return Next::Stop;
        });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
