// Preloaded into the real client by the purchase test. It plays the customer: types the phone
// number and presses "立即激活" on the Activation page, says when the pay page shows, and once the
// order page shows reports its texts and closes the window. Steps go to standard error.
//   PURCHASE_DRIVER_PHONE  the number to type; without it nothing is pressed
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>

namespace {

void report(const QString &line)
{
    std::fprintf(stderr, "DRIVER %s\n", line.toUtf8().constData());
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

QWidget *visiblePage(QMainWindow *window, const QString &name)
{
    auto *page = window->findChild<QWidget *>(name);
    return page && page->isVisible() ? page : nullptr;
}

void drive()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, pressed = false, paySeen = false]() mutable {
        QMainWindow *window = shownWindow();
        if (!window)
            return;
        const QString phone = qEnvironmentVariable("PURCHASE_DRIVER_PHONE");
        if (QWidget *page = visiblePage(window, QStringLiteral("activation")); page && !pressed && !phone.isEmpty()) {
            auto *versions = page->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
            auto *phoneField = page->findChild<QLineEdit *>(QStringLiteral("phoneNumberLineEdit"));
            auto *activate = page->findChild<QAbstractButton *>(QStringLiteral("activateButton"));
            if (versions && versions->count() > 0 && phoneField && activate) {
                phoneField->setText(phone);
                activate->click();
                pressed = true;
                report(QStringLiteral("pressed"));
            }
            return;
        }
        if (visiblePage(window, QStringLiteral("PayPage")) && !paySeen) {
            paySeen = true;
            report(QStringLiteral("pay page"));
            return;
        }
        if (QWidget *page = visiblePage(window, QStringLiteral("OrderPage"))) {
            timer->stop();
            QStringList texts;
            for (QLabel *label : page->findChildren<QLabel *>()) {
                if (label->isVisible() && !label->text().isEmpty())
                    texts << label->text();
            }
            report(QStringLiteral("order page ") + texts.join(QLatin1Char('|')));
            window->close();
        }
    });
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
