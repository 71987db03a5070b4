#pragma once

#include "order.h"

#include <QImage>
#include <QString>

// What an order refresh delivers to the page that asked for it. Every call is made on the GUI
// thread, and only while the page exists and the run is still the newest one it started.
class OrderRefreshReceiver
{
public:
    virtual ~OrderRefreshReceiver() = default;

    virtual void refreshStarted() = 0;
    virtual void refreshFailed(const QString &message) = 0;
    virtual void installOrder(const Order &order) = 0;
    virtual void qrcReady(const QImage &image) = 0;
    virtual void qrcShown() = 0;
};
