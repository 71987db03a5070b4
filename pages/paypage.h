#pragma once

#include "askorder.h"
#include "order.h"
#include "orderrefreshreceiver.h"
#include "refreshorderrunner.h"
#include "versionitem.h"

#include <QFrame>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QScopedPointer>

namespace Ui {
class PayPage;
}

class AskOrderWork;
class CouponDialog;
class QCloseEvent;
struct ProductInfo;

// The second page of a purchase: what is bought and what it costs, the payment method, the QR
// code of the order being paid, and the watch for its payment. Orders come from refresh jobs on
// the global pool; a polling thread of the page's own asks whether the order is paid.
class PayPage : public QFrame, private OrderRefreshReceiver
{
    Q_OBJECT

public:
    PayPage(const VersionItem &versionItem, ProductInfo *product, QWidget *parent = nullptr);
    ~PayPage() override;

    void setProduct(ProductInfo *product);

signals:
    void returnUpperLevel();
    void hideLoadingSignal();
    void showLoadingSignal();
    void setQrcSignal(QImage image);
    void refreshOrderSignal();
    void gotoOrderPage(Order order);

public slots:
    Order getCurrentOrder() const;
    void showLoading();
    void hideLoading();
    void showQrcSlots(const QImage &image);
    // The leave-retention flow: type 1 is the main window's close request, 2 the second offer.
    void windowClose(QCloseEvent *event, int type);
    void setCurrentOrder(const Order &order);
    void askOrder();
    void pauseOrder();
    void startAsk();
    void refreshOrderSlots();
    void stopAsk();
    void askOrderSuccessfully(const AskOrder &answer, const QString &queriedId);
    void returnUpperLevelSlots();
    void showToastFuck(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Deliveries of the refresh jobs, on the GUI thread.
    void refreshStarted() override;
    void refreshFailed(const QString &message) override;
    void installOrder(const Order &order) override;
    void qrcReady(const QImage &image) override;
    void qrcShown() override;

    void orderNotEffective(const QString &queriedId);
    void refreshOrder();
    void refreshOrderWith(const QString &payModelCode);
    void updatePriceTexts();
    void choosePayMethod(int method);
    enum class Offer { Coupon, LastPrice };
    void makeOffer(QCloseEvent *event, Offer offer);
    void quit(QCloseEvent *event);
    void handOver(const Order &paid);

    const QScopedPointer<Ui::PayPage> ui;
    VersionItem versionItem;
    ProductInfo *product;
    bool useCoupon = false;
    bool useCoupon2 = false;
    Order currentOrder;
    int payMethod = 0; // 0 Alipay, 1 WeChat Pay
    // Counts the refresh jobs started; shared with them, so it outlives the page.
    const RefreshOrderRunner::Serial refreshSerial;
    AskOrderWork *askOrderWork;
    bool handedOver = false;
    // While an offer is on screen the page must stay: a paid answer closes the offer and the
    // hand-over waits until the dialog's loop has returned.
    QPointer<CouponDialog> openOffer;
    bool paidDuringOffer = false;
    Order paidOrder;
    // Every order this page installed: a paid answer for an earlier one hands over that order.
    QList<Order> installedOrders;
};
