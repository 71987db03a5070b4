// Preloaded into the client by tools/screenshots.sh. It plays a customer through a purchase and saves
// the window's picture on each page:
//   SHOT_DIR    the folder that receives activation.png, pay.png and order.png
//   SHOT_PHONE  the number typed on the Activation page
// Once the pay page shows its QR code it prints "SHOT pay-page" on standard error, so that the script
// pays the order at the shop; after the order page it closes the window. An error box is reported
// and ends the run.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// How long a page is left to settle (pictures fetched, layout done) before its picture is taken.
constexpr int settleMs = 1500;

void report(const QString &line)
{
    std::fprintf(stderr, "SHOT %s\n", line.toUtf8().constData());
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

// A page left over from an earlier route may linger hidden until it is deleted.
QWidget *visiblePage(QMainWindow *window, const char *name)
{
    for (QWidget *page : window->findChildren<QWidget *>(QString::fromLatin1(name))) {
        if (page->isVisible())
            return page;
    }
    return nullptr;
}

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
    auto *timer = new QTimer(qApp);
    auto step = std::make_shared<Step>(Step::Activation);
    auto busy = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, [timer, step, busy] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            report(QStringLiteral("box title=%1 text=%2").arg(box->windowTitle(), box->text()));
            timer->stop();
            QApplication::exit(3);
            return;
        }
        QMainWindow *window = shownWindow();
        if (!window || *busy)
            return;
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
            auto *versions = window->findChild<QComboBox *>(QStringLiteral("versionListComboBox"));
            auto *phoneField = window->findChild<QLineEdit *>(QStringLiteral("phoneNumberLineEdit"));
            auto *activate = window->findChild<QAbstractButton *>(QStringLiteral("activateButton"));
            if (!visiblePage(window, "activation") || !versions || versions->count() == 0 || !phoneField || !activate)
                return;
            afterSettling([window, step, phoneField, activate] {
                phoneField->setText(qEnvironmentVariable("SHOT_PHONE"));
                if (!saveShot(window, QStringLiteral("activation.png")))
                    QApplication::exit(3);
                activate->click();
                *step = Step::Pay;
            });
            return;
        }
        case Step::Pay: {
            // The QR code is the picture in the label inside the page's "imageShow" frame.
            QWidget *page = visiblePage(window, "PayPage");
            auto *frame = page ? page->findChild<QWidget *>(QStringLiteral("imageShow")) : nullptr;
            auto *qr = frame ? frame->findChild<QLabel *>() : nullptr;
            if (!qr || !qr->isVisible() || qr->pixmap(Qt::ReturnByValue).isNull())
                return;
            afterSettling([window, step] {
                if (!saveShot(window, QStringLiteral("pay.png")))
                    QApplication::exit(3);
                report(QStringLiteral("pay-page"));
                *step = Step::Order;
            });
            return;
        }
        case Step::Order:
            if (!visiblePage(window, "OrderPage"))
                return;
            afterSettling([window, step] {
                if (!saveShot(window, QStringLiteral("order.png")))
                    QApplication::exit(3);
                *step = Step::Done;
                report(QStringLiteral("done"));
                window->close();
            });
            return;
        case Step::Done:
            timer->stop();
            return;
        }
    });
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
