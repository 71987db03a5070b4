#include "refreshorderrunner.h"

#include "answerlog.h"
#include "orderrefreshreceiver.h"
#include "qrimage.h"
#include "recordreaders.h"
#include "shopclient.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>

#include <stdexcept>

namespace {

const unsigned long pauseBeforeRequestMs = 1000;

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

RefreshOrderRunner::RefreshOrderRunner(const QString &payModelCode, QObject *page, OrderRefreshReceiver *receiver,
                                       const QString &phone, const QString &versionId, Serial refreshSerial,
                                       qint64 serial, bool useCoupon, bool useCoupon2)
    : payModelCode(payModelCode)
    , page(page)
    , receiver(receiver)
    , phone(phone)
    , versionId(versionId)
    , refreshSerial(std::move(refreshSerial))
    , serial(serial)
    , useCoupon(useCoupon)
    , useCoupon2(useCoupon2)
{
}

bool RefreshOrderRunner::current() const { return refreshSerial->load() == serial; }

void RefreshOrderRunner::deliver(std::function<void(OrderRefreshReceiver *)> delivery) const
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Posted to the application object, which outlives every page: the guarded page pointer is
    // only read on the GUI thread, where the page is destroyed.
    QMetaObject::invokeMethod(
        app,
        [page = page, receiver = receiver, refreshSerial = refreshSerial, serial = serial,
         delivery = std::move(delivery)] {
            if (page && refreshSerial->load() == serial)
                delivery(receiver);
        },
        Qt::QueuedConnection);
}

Order RefreshOrderRunner::requestOrder(const QString &phone, const QString &versionId, bool useCoupon,
                                       bool useCoupon2, const QString &payModelCode)
{
    const QString url = createUrl(QStringLiteral("/public/order.json")) + QStringLiteral("?phone=")
        + percentEncoded(phone) + QStringLiteral("&versionId=") + percentEncoded(versionId)
        + QStringLiteral("&useCoupon=") + flag(useCoupon) + QStringLiteral("&useCoupon2=") + flag(useCoupon2)
        + QStringLiteral("&payModel=") + percentEncoded(payModelCode);
    return getJson(url, [](const QJsonDocument &document) {
        logAnswer(document);
        const Order order = readOrder(document);
        // A blank order cannot be paid: installing it would replace a payable code with nothing.
        if (!document.isObject() || order.id.isEmpty() || order.qrc.isEmpty())
            throw std::runtime_error("创建订单失败!");
        return order;
    });
}

void RefreshOrderRunner::run()
{
    // A newer run was started since this one: it makes the order, this one does nothing.
    if (!current())
        return;
    deliver([](OrderRefreshReceiver *target) { target->refreshStarted(); });

    // Overtaken or abandoned during the pause (a newer run, the page gone, quitting): no order is
    // made for nobody.
    if (!pauseUnlessQuitting(pauseBeforeRequestMs) || !current())
        return;
    Order order;
    try {
        order = requestOrder(phone, versionId, useCoupon, useCoupon2, payModelCode);
    } catch (const std::exception &error) {
        qDebug() << "order request failed:" << error.what();
        deliver([](OrderRefreshReceiver *target) { target->refreshFailed(QStringLiteral("创建订单失败!")); });
        return;
    }
    deliver([order](OrderRefreshReceiver *target) { target->installOrder(order); });

    const QImage image = qrImage(order.qrc);
    if (image.isNull()) {
        qDebug() << "设置二维码失败";
        return;
    }
    qDebug() << "set qrc signal";
    deliver([image](OrderRefreshReceiver *target) { target->qrcReady(image); });
    qDebug() << "send hide loading signal";
    deliver([](OrderRefreshReceiver *target) { target->qrcShown(); });
}
