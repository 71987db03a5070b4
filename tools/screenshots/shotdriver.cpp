// Preloaded into the client by tools/screenshots.sh. It plays a customer through a purchase and saves
// the window's picture on each page:
//   SHOT_DIR    the folder that receives activation.png, pay.png and order.png
//   SHOT_PHONE  the number typed on the Activation page
// Once the pay page shows its QR code it prints "SHOT pay-page" on standard error, so that the script
// pays the order at the shop; after the order page it closes the window. An error box is reported
// and ends the run.
#include "driverkit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <memory>

namespace {

using namespace driverkit;

// How long a page is left to settle (pictures fetched, layout done) before its picture is taken.
constexpr int settleMs = 1500;

constexpr Reporter report("SHOT");

bool saveShot(QMainWindow *window, const QString &file)
{
    const QString path = QDir(qEnvironmentVariable("SHOT_DIR")).filePath(file);
    const bool saved = window->grab().save(path);
    report(saved ? QStringLiteral("saved %1").arg(path) : QStringLiteral("cannot save %1").arg(path));
    return saved;
}

enum class Step { Activation, Pay, Order, Done };

void drive()
{
    auto step = std::make_shared<Step>(Step::Activation);
    auto busy = std::make_shared<bool>(false);
    watch(
        50,
        [](QMessageBox *box) {
            report(QStringLiteral("box title=%1 text=%2").arg(box->windowTitle(), box->text()));
            QApplication::exit(3);
            return Next::Stop;
        },
        [step, busy](QMainWindow *window) {
            if (*busy)
                return Next::Again;
            // Each step waits for its page to be ready, then gives it a moment to settle before the picture.
            auto afterSettling = [window, busy](auto action) {
                *busy = true;
                QTimer::singleShot(settleMs, window, [action, busy] {
                    action();
                    *busy = false;
                });
            };
            switch (*step) {
            case Step::Activation: {
                const ActivationForm form = activationForm(window);
                if (!visiblePage(window, QStringLiteral("activation")) || !form.ready())
                    return Next::Again;
                afterSettling([window, step, form] {
                    form.phone->setText(qEnvironmentVariable("SHOT_PHONE"));
                    if (!saveShot(window, QStringLiteral("activation.png")))
                        QApplication::exit(3);
                    form.activate->click();
                    *step = Step::Pay;
                });
                return Next::Again;
            }
            case Step::Pay: {
                // The QR code is the picture in the label inside the page's "imageShow" frame.
                QWidget *page = visiblePage(window, QStringLiteral("PayPage"));
                auto *frame = page ? page->findChild<QWidget *>(QStringLiteral("imageShow")) : nullptr;
                auto *qr = frame ? frame->findChild<QLabel *>() : nullptr;
                if (!qr || !qr->isVisible() || qr->pixmap(Qt::ReturnByValue).isNull())
                    return Next::Again;
                afterSettling([window, step] {
                    if (!saveShot(window, QStringLiteral("pay.png")))
                        QApplication::exit(3);
                    report(QStringLiteral("pay-page"));
                    *step = Step::Order;
                });
                return Next::Again;
            }
            case Step::Order:
                if (!visiblePage(window, QStringLiteral("OrderPage")))
                    return Next::Again;
                afterSettling([window, step] {
                    if (!saveShot(window, QStringLiteral("order.png")))
                        QApplication::exit(3);
                    *step = Step::Done;
                    report(QStringLiteral("done"));
                    window->close();
                });
                return Next::Again;
            case Step::Done:
                break;
            }
            return Next::Stop;
        });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
