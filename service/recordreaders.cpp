#include "recordreaders.h"

#include "answerlog.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

// Only a JSON string is text; an empty string stays empty rather than null.
QString readText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return QString();
    QString text = value.toString();
    if (text.isNull())
        text = QLatin1String("");
    return text;
}

qint32 readInt(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Out-of-range values would be undefined to convert; they are not integral 32-bit values anyway.
    if (!(number >= std::numeric_limits<qint32>::min() && number <= std::numeric_limits<qint32>::max()))
        return 0;
    const qint32 truncated = static_cast<qint32>(number);
    return truncated == number ? truncated : 0;
}

bool readBool(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

VersionItem readVersionItem(const QJsonObject &object)
{
    VersionItem item;
    item.id = readText(object, QStringLiteral("id"));
    item.name = readText(object, QStringLiteral("name"));
    item.url = readText(object, QStringLiteral("url"));
    if (object.contains(QStringLiteral("url2")))
        item.url2 = readText(object, QStringLiteral("url2"));
    item.price = readText(object, QStringLiteral("price"));
    item.prePrice = readText(object, QStringLiteral("prePrice"));
    item.prePrice2 = readText(object, QStringLiteral("prePrice2"));
    item.diffPrice = readText(object, QStringLiteral("diffPrice"));
    return item;
}

VersionItem readNestedVersionItem(const QJsonObject &object)
{
    return readVersionItem(object.value(QStringLiteral("versionItem")).toObject());
}

} // namespace

QList<VersionItem> readVersionList(const QJsonDocument &document)
{
    QList<VersionItem> items;
    if (!document.isArray())
        return items;
    const QJsonArray array = document.array();
    for (const QJsonValue &element : array)
        items.append(readVersionItem(element.toObject()));
    return items;
}

Order readOrder(const QJsonDocument &document)
{
    const QJsonObject object = document.object();
    Order order;
    order.id = readText(object, QStringLiteral("id"));
    order.orderId = readText(object, QStringLiteral("orderId"));
    order.aliOrderId = readText(object, QStringLiteral("aliOrderId"));
    order.payStatus = readInt(object, QStringLiteral("payStatus"));
    order.qrc = readText(object, QStringLiteral("qrc"));
    order.useCoupon = readBool(object, QStringLiteral("useCoupon"));
    order.versionItem = readNestedVersionItem(object);
    order.payModel = readText(object, QStringLiteral("payModel"));
    order.cardamom = readText(object, QStringLiteral("cardamom"));
    order.cardamonId = readText(object, QStringLiteral("cardamonId"));
    order.tel = readText(object, QStringLiteral("tel"));
    return order;
}

AskOrder readAskOrder(const QJsonDocument &document)
{
    logAnswer(document);
    const QJsonObject object = document.object();
    AskOrder answer;
    answer.effective = readBool(object, QStringLiteral("effective"));
    answer.status = readInt(object, QStringLiteral("status"));
    answer.orderId = readText(object, QStringLiteral("orderId"));
    answer.cardamom = readText(object, QStringLiteral("cardamom"));
    answer.cardamomId = readText(object, QStringLiteral("cardamomId"));
    answer.versionItem = readNestedVersionItem(object);
    answer.tel = readText(object, QStringLiteral("tel"));
    return answer;
}

ProductInfo readProductInfo(const QJsonDocument &document)
{
    const QJsonObject object = document.object();
    ProductInfo product;
    product.id = readText(object, QStringLiteral("id"));
    product.icon = readText(object, QStringLiteral("icon"));
    product.name = readText(object, QStringLiteral("name"));
    product.backgroundImage = readText(object, QStringLiteral("backgroundImage"));
    product.serviceContent = readText(object, QStringLiteral("serviceContent"));
    product.installContent = readText(object, QStringLiteral("installContent"));
    product.customServiceUrl = readText(object, QStringLiteral("customServiceUrl"));
    product.customServiceUrl2 = readText(object, QStringLiteral("customServiceUrl2"));
    product.payModel = readText(object, QStringLiteral("payModel"));
    product.coupon1 = readInt(object, QStringLiteral("coupon1"));
    product.coupon2 = readInt(object, QStringLiteral("coupon2"));
    product.couponPng = readText(object, QStringLiteral("couponPng"));
    product.scanPng = readText(object, QStringLiteral("scanPng"));
    qDebug() << object;
    return product;
}

RemoteConfig readRemoteConfig(const QJsonDocument &document)
{
    RemoteConfig config;
    if (!document.isObject())
        return config;
    logAnswer(document);
    const QJsonObject object = document.object();
    config.showKefuBtn = readBool(object, QStringLiteral("showKefuBtn"));
    for (int k = 1; k <= 11; ++k) {
        const QJsonValue value = object.value(QStringLiteral("text%1").arg(k));
        ConfigText &entry = config.text(k);
        if (value.isObject()) {
            const QJsonObject text = value.toObject();
            entry.text = readText(text, QStringLiteral("text"));
            entry.r = readInt(text, QStringLiteral("r"));
            entry.g = readInt(text, QStringLiteral("g"));
            entry.b = readInt(text, QStringLiteral("b"));
        } else {
            entry = ConfigText();
            entry.text = QLatin1String("");
        }
    }
    return config;
}

void registerRecordTypes()
{
    qRegisterMetaType<Order>("Order");
    qRegisterMetaType<AskOrder>("AskOrder");
}
