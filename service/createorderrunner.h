#pragma once

#include "order.h"
#include "versionitem.h"

#include <QObject>
#include <QRunnable>
#include <QString>

// The one-shot lookup behind the activate button: asks the shop whether the phone already has a
// paid order for the version, and reports which way the purchase goes on. Runs once on a pool
// thread and is deleted by the pool; it reports only through its signals, queued to the page.
class CreateOrderRunner : public QObject, public QRunnable
{
    Q_OBJECT

public:
    CreateOrderRunner(const QString &phone, const VersionItem &versionItem);

    void run() override;

signals:
    // No paid order: carries the version the page passed in, not one from the answer.
    void gotoPayPage(VersionItem versionItem);
    // A paid order exists: carries the order as the shop sent it.
    void gotoOrderPage(Order order);
    // The lookup failed; nothing else is emitted in that run.
    void queryError();
    // Emitted right before gotoPayPage, and only then.
    void phoneOrderNotExits();

private:
    const QString phone;
    const VersionItem versionItem;
};
