#pragma once

#include <QDialog>

class QLabel;

// A short message over the middle of the active window: fades in, stays about three seconds,
// fades out and releases itself. Never takes input, never blocks.
class ToastWindow : public QDialog
{
    Q_OBJECT

public:
    explicit ToastWindow(const QString &text, QWidget *parent = nullptr);

    // From any thread. Off the GUI thread the request is re-posted to receiver's
    // showToastFuck(QString) slot, which must live on the GUI thread.
    static void toast(QObject *receiver, const QString &text);
    // GUI thread only.
    static void popup(const QString &text);

    void fadeIn();

public slots:
    void hideToast();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *label;
};
