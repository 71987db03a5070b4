#pragma once

#include "order.h"
#include "versionitem.h"

#include <QFrame>
#include <QScopedPointer>

#include <functional>

namespace Ui {
class Activation;
}

class QTimer;

// The first page of a purchase: pick a version, enter the phone number, and find out whether that
// number already paid. Hands over to the main window once the lookup answered and its progress
// bar is full. One page serves one purchase attempt; the main window builds a fresh one each time.
class Activation : public QFrame
{
    Q_OBJECT

public:
    explicit Activation(QWidget *parent = nullptr);
    ~Activation() override;

protected:
    void showEvent(QShowEvent *event) override;

signals:
    // No paid order for the phone: pay for the version chosen in the box.
    void gotoPayPage(VersionItem versionId);
    // The phone already has a paid order: show it.
    void gotoOrderPage(Order order);

private slots:
    void activeButtonClicked();
    void hideProgressbarFrameAndEnableActiveButton();
    void sendSignal_gotoPayPage(const VersionItem &versionId);
    void sendSignal_gotoOrderPage(const Order &order);
    void handleQueryError();
    void handlePhoneOrderNotExits();
    // Receiver of toasts requested off the GUI thread; called by name.
    void showToastFuck(const QString &text);

private:
    void loadVersionList();
    void startQueryProgress();
    void resetQueryProgress();
    void advanceProgress();
    void handOverOnceProgressIsFull(const std::function<void()> &handOver);

    const QScopedPointer<Ui::Activation> ui;
    int progressValue = 0; // drives the bar; 0 to 101
    QTimer *progressTimer = nullptr; // the running 25 ms progress timer, if any
    bool versionListRequested = false;
};
