#pragma once

#include <QString>

// The product this build sells, loaded once at start-up.
struct ProductInfo
{
    QString id;
    QString icon;
    QString name;
    QString backgroundImage;
    QString serviceContent;
    QString installContent;
    QString customServiceUrl;
    QString customServiceUrl2;
    QString payModel;
    qint32 coupon1 = 0;
    qint32 coupon2 = 0;
    QString couponPng;
    QString scanPng;
};
