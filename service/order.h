#pragma once

#include "versionitem.h"

#include <QMetaType>
#include <QString>

// An order as the shop keeps it. payStatus 1 means paid. A null cardamom (no key sent)
// differs from an empty one, and every copy keeps that difference.
struct Order
{
    QString id;
    QString orderId;
    QString aliOrderId;
    qint32 payStatus = 0;
    QString qrc;
    bool useCoupon = false;
    VersionItem versionItem;
    QString payModel;
    QString cardamom;
    QString cardamonId;
    QString tel;
    QString productId; // filled by the client, never read from JSON
};

Q_DECLARE_METATYPE(Order)
