// Preloaded into the real client by the start-up tests. It reports what the customer would see
// (the error box, or the shown window) on standard error, closes it, and so lets the run end.
#include <QAbstractButton>
#include <QApplication>
#include <QBrush>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPalette>
#include <QTimer>

#include <cstdio>

namespace {

void report(const QString &line)
{
    std::fprintf(stderr, "WATCH %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

void watch()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            report(QStringLiteral("box icon=%1 title=%2 text=%3")
                       .arg(int(box->icon()))
                       .arg(box->windowTitle(), box->text()));
            box->button(QMessageBox::Ok)->click();
            return;
        }
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<QMainWindow *>(widget);
            if (!window || !window->isVisible())
                continue;
            const QBrush background = window->palette().brush(QPalette::Active, QPalette::Window);
            const QImage texture = background.textureImage();
            const QIcon icon = QApplication::windowIcon();
            report(QStringLiteral("window title=%1 size=%2x%3 min=%4x%5 max=%6x%7")
                       .arg(window->windowTitle())
                       .arg(window->width())
                       .arg(window->height())
                       .arg(window->minimumWidth())
                       .arg(window->minimumHeight())
                       .arg(window->maximumWidth())
                       .arg(window->maximumHeight()));
            report(QStringLiteral("icon sizes=%1").arg(icon.availableSizes().isEmpty() ? QStringLiteral("none")
                                                         : QStringLiteral("%1x%2")
                                                               .arg(icon.availableSizes().first().width())
                                                               .arg(icon.availableSizes().first().height())));
            report(QStringLiteral("background=%1x%2 corner=%3")
                       .arg(texture.width())
                       .arg(texture.height())
                       .arg(texture.isNull() ? QStringLiteral("none") : QColor(texture.pixel(0, 0)).name()));
            window->close();
            return;
        }
    });
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watch)
