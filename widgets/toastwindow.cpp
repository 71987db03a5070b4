/*
 * Runs a toast from creation to deletion without help from the caller. popup creates the window,
 * fadeIn shows it and starts a timer, and hideToast fades it out and closes it, which deletes it.
 * Each paint centres it over the active window.
 */
#include "toastwindow.h"

#include <QApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

ToastWindow::ToastWindow(const QString &text, QWidget *parent)
    : QDialog(parent)
    , label(new QLabel(text, this))
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Never takes input: the customer keeps typing in the window underneath.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A toast is never reused: once closed, the window and its animations go.
    setAttribute(Qt::WA_DeleteOnClose);
    label->setObjectName(QStringLiteral("ToastLabel"));
    label->setWordWrap(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(label);
}

void ToastWindow::toast(QObject *receiver, const QString &text)
{
    // On the GUI thread the toast is shown directly and receiver is not used.
    if (QThread::currentThread() == qApp->thread()) {
        popup(text);
        return;
    }
    // Called by name: every page that can receive a toast request carries this slot.
    QMetaObject::invokeMethod(receiver, "showToastFuck", Qt::QueuedConnection, Q_ARG(QString, text));
}

void ToastWindow::popup(const QString &text)
{
    // Has no parent and must be on the heap, since closing the window deletes it.
    auto *window = new ToastWindow(text);
    window->fadeIn();
}

void ToastWindow::fadeIn()
{
    auto *animation = new QPropertyAnimation(this, "windowOpacity", this);
    animation->setDuration(300);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // Started before show(), so the opacity is already 0 when the window appears and it does not
    // flash.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    // Counted from the start of the fade-in, which leaves about 2.7 seconds at full opacity. With
    // this as context, the call is dropped if the toast is destroyed first.
    QTimer::singleShot(3000, this, &ToastWindow::hideToast);
    show();
}

void ToastWindow::hideToast()
{
    auto *animation = new QPropertyAnimation(this, "windowOpacity", this);
    animation->setDuration(1000);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    connect(animation, &QPropertyAnimation::finished, this, &ToastWindow::close);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastWindow::paintEvent(QPaintEvent *event)
{
    // With no active window in the application the toast stays where it is.
    if (QWidget *active = QApplication::activeWindow()) {
        if (active != this)
            move(active->pos().x() + (active->width() - width()) / 2,
                 active->pos().y() + (active->height() - height()) / 2);
    }
    QDialog::paintEvent(event);
}
