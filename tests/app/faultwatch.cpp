// Preloaded into the real client by the fault matrix. Reports on standard error, stamped with the
// monotonic clock, what the customer sees once start-up has ended: the error box (dismissed with
// OK), or the shown window with the page on its stage, whether the customer-service button shows,
// the window icon and the background. Then closes the window.
//   FAULT_WATCH_CLOSE_AFTER_MS  how long after the window showed to close it (default: at once);
//                               "closing" is reported right before
#include "driverkit.h"

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

using namespace driverkit;

constexpr Reporter report("FAULTWATCH", Reporter::Stamp::Monotonic);

QString stagePage(QMainWindow *window)
{
    auto *stage = window->findChild<QFrame *>(QStringLiteral("leftStage"));
    if (!stage || !stage->layout() || stage->layout()->count() != 1 || !stage->layout()->itemAt(0)->widget())
        return QStringLiteral("none");
    return stage->layout()->itemAt(0)->widget()->objectName();
}

QString describe(QMainWindow *window)
{
    auto *service = window->findChild<QPushButton *>(QStringLiteral("customService"));
    const QList<QSize> iconSizes = QApplication::windowIcon().availableSizes();
    const QImage background = window->palette().brush(QPalette::Active, QPalette::Window).textureImage();
    return QStringLiteral("window on %1; service button %2; icon %3; background %4")
        .arg(stagePage(window))
        .arg(service && service->isVisibleTo(window) ? QStringLiteral("shown") : QStringLiteral("hidden"))
        .arg(iconSizes.isEmpty()
                ? QStringLiteral("default")
                : QStringLiteral("%1x%2").arg(iconSizes.first().width()).arg(iconSizes.first().height()))
        .arg(background.isNull() ? QStringLiteral("none")
                                 : QStringLiteral("%1x%2").arg(background.width()).arg(background.height()));
}

void start()
{
    watch(
        20,
        [](QMessageBox *box) {
            report(QStringLiteral("error box %1: %2").arg(box->windowTitle(), box->text()));
            dismiss(box);
            return Next::Again;
        },
        [](QMainWindow *window) {
            report(describe(window));
            QTimer::singleShot(qEnvironmentVariableIntValue("FAULT_WATCH_CLOSE_AFTER_MS"), window, [window] {
                report(QStringLiteral("closing"));
                window->close();
            });
            return Next::Stop;
        });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(start)
