#pragma once

#include "versionitem.h"

#include <QMetaType>
#include <QString>

// The answer of an order status query.
struct AskOrder
{
    bool effective = false;
    qint32 status = 0;
    QString orderId;
    QString cardamom;
    QString cardamomId;
    VersionItem versionItem;
    QString tel;
};

Q_DECLARE_METATYPE(AskOrder)
