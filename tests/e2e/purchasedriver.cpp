// Preloaded into the real client by the purchase test. It plays the customer: types the phone
// number and presses "立即激活" on the Activation page, says when the pay page shows, and once the
// order page shows reports its texts and closes the window. Steps go to standard error.
//   PURCHASE_DRIVER_PHONE  the number to type; without it nothing is pressed
#include "driverkit.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

namespace {

using namespace driverkit;

constexpr Reporter report("DRIVER");

void drive()
{
    watch(50, nullptr, [pressed = false, paySeen = false](QMainWindow *window) mutable {
        const QString phone = qEnvironmentVariable("PURCHASE_DRIVER_PHONE");
        if (QWidget *page = visiblePage(window, QStringLiteral("activation")); page && !pressed && !phone.isEmpty()) {
            const ActivationForm form = activationForm(page);
            if (form.ready()) {
                form.press(phone);
                pressed = true;
                report(QStringLiteral("pressed"));
            }
            return Next::Again;
        }
        if (visiblePage(window, QStringLiteral("PayPage")) && !paySeen) {
            paySeen = true;
            report(QStringLiteral("pay page"));
            return Next::Again;
        }
        if (QWidget *page = visiblePage(window, QStringLiteral("OrderPage"))) {
            QStringList texts;
            for (QLabel *label : page->findChildren<QLabel *>()) {
                if (label->isVisible() && !label->text().isEmpty())
                    texts << label->text();
            }
            report(QStringLiteral("order page ") + texts.join(QLatin1Char('|')));
            window->close();
            return Next::Stop;
        }
        return Next::Again;
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
