// Preloaded into the real client by the purchase test. It plays the customer: types the phone
// number and presses "立即激活" on the Activation page, says when the pay page shows, and once the
// order page shows reports its texts and closes the window. Steps go to standard error.
//   PURCHASE_DRIVER_PHONE   the number to type; without it nothing is pressed
//   PURCHASE_DRIVER_METHOD  "wechat": presses the pay page's WeChat Pay button once it shows
//   PURCHASE_DRIVER_QR_DIR  a folder: each new QR code the pay page shows is saved there as
//                           qr-N.png and reported, so that the test can scan it as a phone would
#include "driverkit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>

namespace {

using namespace driverkit;

constexpr Reporter report("DRIVER");

// The QR pictures the pay page has shown, saved once each.
struct QrShots
{
    qint64 lastSaved = 0;
    int saved = 0;

    void saveNew(QWidget *payPage)
    {
        const QString folder = qEnvironmentVariable("PURCHASE_DRIVER_QR_DIR");
        auto *frame = payPage->findChild<QWidget *>(QStringLiteral("imageShow"));
        auto *picture = frame ? frame->findChild<QLabel *>() : nullptr;
        if (folder.isEmpty() || !picture || !picture->isVisible())
            return;
        const QPixmap shown = picture->pixmap(Qt::ReturnByValue);
        if (shown.isNull() || shown.cacheKey() == lastSaved)
            return;
        lastSaved = shown.cacheKey();
        const QString path = QDir(folder).filePath(QStringLiteral("qr-%1.png").arg(++saved));
        report((shown.save(path) ? QStringLiteral("qr ") : QStringLiteral("qr not saved ")) + path);
    }
};

void drive()
{
    watch(50, nullptr, [pressed = false, paySeen = false, qr = QrShots()](QMainWindow *window) mutable {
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
        if (QWidget *page = visiblePage(window, QStringLiteral("PayPage"))) {
            if (!paySeen) {
                paySeen = true;
                report(QStringLiteral("pay page"));
                auto *wechat = page->findChild<QAbstractButton *>(QStringLiteral("wechatButton"));
                if (qEnvironmentVariable("PURCHASE_DRIVER_METHOD") == QLatin1String("wechat") && wechat) {
                    wechat->click();
                    report(QStringLiteral("chose wechat"));
                }
                return Next::Again;
            }
            qr.saveNew(page);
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
