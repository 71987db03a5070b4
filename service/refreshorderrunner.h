#pragma once

#include "order.h"

#include <QPointer>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class OrderRefreshReceiver;

// One order for the pay page: asks the shop to create it, hands it to the page, draws its payment
// link as a QR code and hands over the picture. Runs once on the global pool, which deletes it.
//
// The page counts the runs it starts in refreshSerial, storage that outlives the page. A run whose
// serial is no longer the newest does nothing, and each of its deliveries is dropped, so after any
// burst of runs the order, the polled id and the picture all come from the run started last. The
// page's existence and the serial are checked on the GUI thread, where the page lives and dies.
class RefreshOrderRunner : public QRunnable
{
public:
    using Serial = std::shared_ptr<std::atomic<qint64>>;

    RefreshOrderRunner(const QString &payModelCode, QObject *page, OrderRefreshReceiver *receiver,
                       const QString &phone, const QString &versionId, Serial refreshSerial, qint64 serial,
                       bool useCoupon, bool useCoupon2);

    void run() override;

    // The order request, after the run's one-second pause: throws the request's failure, or
    // "创建订单失败!" for an answer that is no order.
    static Order requestOrder(const QString &phone, const QString &versionId, bool useCoupon, bool useCoupon2,
                              const QString &payModelCode);

private:
    bool current() const;
    void deliver(std::function<void(OrderRefreshReceiver *)> delivery) const;

    const QString payModelCode;
    const QPointer<QObject> page;
    OrderRefreshReceiver *const receiver;
    const QString phone;
    const QString versionId;
    const Serial refreshSerial;
    const qint64 serial;
    const bool useCoupon;
    const bool useCoupon2;
};
