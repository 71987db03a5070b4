#pragma once

#include <QMetaType>
#include <QString>

// One purchasable version of the product, as the shop lists it.
struct VersionItem
{
    QString id;
    QString name;
    QString url;
    QString url2;
    QString price;
    QString prePrice;
    QString prePrice2;
    QString diffPrice;
};

Q_DECLARE_METATYPE(VersionItem)
