#include "createorderrunner.h"

#include "answerlog.h"
#include "recordreaders.h"
#include "shopclient.h"

#include <QDebug>

#include <stdexcept>

namespace {

// The lookup's own fixed order parameters: no coupons, and a pay model that only this request sends.
const QString lookupPayModel = QStringLiteral("9527");
const unsigned long pauseBeforeRequestMs = 1000;

bool isPaid(const Order &order) { return !order.id.isEmpty() && !order.id.trimmed().isEmpty() && order.payStatus == 1; }

} // namespace

CreateOrderRunner::CreateOrderRunner(const QString &phone, const VersionItem &versionItem)
    : phone(phone)
    , versionItem(versionItem)
{
    // Signals queued across threads carry their arguments by type name; make both names known
    // here, whoever connects and whatever start-up registered.
    qRegisterMetaType<VersionItem>("VersionItem");
    qRegisterMetaType<Order>("Order");
}

void CreateOrderRunner::run()
{
    Order order;
    try {
        // Quitting cuts the pause short, and the request after it is then refused.
        if (!pauseUnlessQuitting(pauseBeforeRequestMs))
            throw std::runtime_error("quitting");
        const QString url = createUrl(QStringLiteral("/public/order.json")) + QStringLiteral("?phone=")
            + percentEncoded(phone) + QStringLiteral("&versionId=") + percentEncoded(versionItem.id)
            + QStringLiteral("&useCoupon=false&useCoupon2=false&payModel=") + lookupPayModel;
        order = getJson(url, [](const QJsonDocument &document) {
            logAnswer(document);
            // A proxy's error page is no answer about the phone; reading it as "no paid order"
            // would send a customer who already paid into paying again.
            if (!document.isObject())
                throw std::runtime_error("order lookup answer is not a JSON object");
            return readOrder(document);
        });
    } catch (const std::exception &) {
        emit queryError();
        return;
    }

    if (isPaid(order)) {
        qDebug() << "send goto order page signal";
        emit gotoOrderPage(order);
    } else {
        emit phoneOrderNotExits();
        qDebug() << "send goto pay page signal";
        emit gotoPayPage(versionItem);
    }
}
