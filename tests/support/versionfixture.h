#pragma once

#include "versionitem.h"

// A version as the shop lists it: its id, name, price and the two coupon prices.
inline VersionItem versionItem(const QString &id, const QString &name, const QString &price, const QString &prePrice,
                               const QString &prePrice2)
{
    VersionItem item;
    item.id = id;
    item.name = name;
    item.price = price;
    item.prePrice = prePrice;
    item.prePrice2 = prePrice2;
    return item;
}
