/*
 * Runs the payment step: it shows the version and its price, requests an order for the chosen
 * payment method, shows the QR code and waits for the payment. Refresh jobs on the global pool
 * report back through the private receiver overrides, where installOrder makes the new order
 * current and points the polling thread at its id. A paid answer passes through
 * askOrderSuccessfully to handOver, which emits gotoOrderPage; an answer that the current order is
 * not effective starts another job. Closing the window goes through windowClose, which can hold it
 * open with discount offers whose flags decide the price shown and go into the next job.
 */
#include "paypage.h"
#include "ui_paypage.h"

#include "askorderwork.h"
#include "buttonbox.h"
#include "configtext.h"
#include "coupondialog.h"
#include "customlabel.h"
#include "gifloading.h"
#include "imagemap.h"
#include "imageshow.h"
#include "loadingwidget.h"
#include "productinfo.h"
#include "remoteconfig.h"
#include "settingsstore.h"
#include "toastwindow.h"
#include "trianglebutton.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// These values are also what payMethod holds, so its default of 0 means Alipay.
const int alipay = 0;
const int wechat = 1;

// This module's own handle on the settings store.
SettingsStore &settingsStore()
{
    // Built on the first call and then shared by every page in the process.
    static SettingsStore store;
    return store;
}

// The code the shop expects for a product's payment model and the chosen method; empty when the
// combination is not sold.
QString payModelCode(const QString &payModel, int method)
{
    // Model "1" is sold both ways: it gives "1" for Alipay and "2" for WeChat. Model "2" gives "1"
    // for Alipay but nothing for WeChat, and model "3" is the reverse case, with "2" for WeChat
    // only.
    if (method == alipay) {
        if (payModel == QLatin1String("0"))
            return QStringLiteral("0");
        if (payModel == QLatin1String("1") || payModel == QLatin1String("2"))
            return QStringLiteral("1");
    } else if (method == wechat) {
        if (payModel == QLatin1String("1") || payModel == QLatin1String("3"))
            return QStringLiteral("2");
    }
    return QString();
}

void printLine(const QString &line)
{
    // Kept in a variable so that constData() stays valid for the write; the size is counted in
    // UTF-8 bytes, not characters.
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Without the flush a line could sit in the buffer when stdout is a pipe or a file.
    std::fflush(stdout);
}

const int quitDelayMs = 500;
const int keptOrders = 8;

} // namespace

// The product is kept as a bare pointer and read again on each refresh and close request, so it
// must outlive the page or be replaced through setProduct. The serial starts at 1, so the first
// job gets 2.
PayPage::PayPage(const VersionItem &versionItem, ProductInfo *product, QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::PayPage)
    , versionItem(versionItem)
    , product(product)
    , refreshSerial(std::make_shared<std::atomic<qint64>>(1))
    , askOrderWork(new AskOrderWork())
{
    ui->setupUi(this);
    qDebug() << "pay page create ";

    useCoupon = false;
    useCoupon2 = false;

    ui->imageShow->hide();
    hideLoading();

    ui->imageAreaFrame->layout()->setAlignment(ui->imageShow, Qt::AlignCenter);
    ui->payPanel->setContentsMargins(0, 0, 0, 0);
    ui->progressPanel->setContentsMargins(0, 0, 0, 0);
    ui->payPanel->setFixedHeight(355);

    ui->versionTitleLabel->setText(versionItem.name);
    ui->versionTitleLabel->setFixedHeight(30);
    ui->serviceContentLabel->setText(product->serviceContent);
    ui->installContentLabel->setText(product->installContent);

    // Reads both coupon flags, so they have to be set before this call.
    updatePriceTexts();

    auto *progressRow = new QHBoxLayout(ui->progressPanel);
    auto *spinner = new LoadingWidget(ui->progressPanel);
    spinner->setObjectName(QStringLiteral("loadingWidget"));
    spinner->setFixedSize(30, 30);
    progressRow->addWidget(spinner, 1);
    auto *textFrame = new QFrame(ui->progressPanel);
    auto *textColumn = new QVBoxLayout(textFrame);
    auto *loadingLabel = new QLabel(textFrame);
    loadingLabel->setObjectName(QStringLiteral("loadingLabel"));
    showConfigText(loadingLabel, remoteConfig.text1);
    auto *fffLabel = new QLabel(textFrame);
    fffLabel->setObjectName(QStringLiteral("fffLabel"));
    showConfigText(fffLabel, remoteConfig.text2);
    textColumn->addWidget(loadingLabel);
    textColumn->addWidget(fffLabel);
    progressRow->addWidget(textFrame);
    progressRow->addStretch(3);

    connect(ui->qrcButtonFrame, &ButtonBox::renturnSignals, this, &PayPage::returnUpperLevelSlots);
    connect(ui->alipayTagLabel, &CustomLabel::click, this, &PayPage::refreshOrder);

    TriangleButton *alipayButton = ui->qrcButtonFrame->getAlipayButton();
    TriangleButton *wechatButton = ui->qrcButtonFrame->getWechatButton();
    const QString payModel = product->payModel;
    const bool alipayOnly = payModel == QLatin1String("0") || payModel == QLatin1String("2");
    // Models "0" and "2" offer Alipay alone, "3" WeChat alone, and "1" both with Alipay
    // preselected.
    if (alipayOnly || payModel == QLatin1String("1")) {
        payMethod = alipay;
        alipayButton->select();
        wechatButton->unselect();
        ui->alipayTagLabel->setText(QStringLiteral("支付宝"));
    } else if (payModel == QLatin1String("3")) {
        payMethod = wechat;
        wechatButton->select();
        alipayButton->unselect();
        ui->alipayTagLabel->setText(QStringLiteral("微信"));
    } else {
        // An unknown model leaves both buttons hidden. payModelCode then returns an empty code, so
        // no order is requested.
        ui->alipayTagLabel->setText(QStringLiteral("支付宝"));
    }
    qDebug() << "payModel" << payModel;
    alipayButton->setVisible(alipayOnly || payModel == QLatin1String("1"));
    const bool wechatShown = payModel == QLatin1String("1") || payModel == QLatin1String("3");
    wechatButton->setVisible(wechatShown);
    wechatButton->setEnabled(wechatShown);

    connect(alipayButton, &QPushButton::clicked, this, [this] { choosePayMethod(alipay); });
    connect(wechatButton, &QPushButton::clicked, this, [this] { choosePayMethod(wechat); });

    connect(this, &PayPage::showLoadingSignal, this, &PayPage::showLoading);
    connect(this, &PayPage::hideLoadingSignal, this, &PayPage::hideLoading);
    connect(this, &PayPage::setQrcSignal, this, &PayPage::showQrcSlots);
    connect(this, &PayPage::refreshOrderSignal, this, &PayPage::refreshOrderSlots);

    // Polling starts before any order exists, with the id of a default Order; installOrder
    // supplies the real id once the first job delivers.
    askOrder();
    refreshOrder();
}

PayPage::~PayPage()
{
    // Jobs still queued or pausing see they are no longer the newest and make no order.
    ++*refreshSerial;
    // The stop aborts a query in flight, so the thread ends at once and the window never waits
    // on the shop.
    askOrderWork->requestStop();
    // A QThread must not be destroyed while it runs, so the delete has to come after this wait.
    // The thread object has no parent that would delete it.
    askOrderWork->wait();
    delete askOrderWork;
}

// Swaps the pointer only. The texts and payment buttons filled in by the constructor stay as they
// are, while later refreshes and close requests read the new product.
void PayPage::setProduct(ProductInfo *product) { this->product = product; }

void PayPage::choosePayMethod(int method)
{
    TriangleButton *alipayButton = ui->qrcButtonFrame->getAlipayButton();
    TriangleButton *wechatButton = ui->qrcButtonFrame->getWechatButton();
    (method == alipay ? alipayButton : wechatButton)->select();
    (method == alipay ? wechatButton : alipayButton)->unselect();
    ui->alipayTagLabel->setText(method == alipay ? QStringLiteral("支付宝") : QStringLiteral("微信"));
    // Must be set before refreshOrder, which derives the order code from it.
    payMethod = method;
    refreshOrder();
}

Order PayPage::getCurrentOrder() const { return currentOrder; }

void PayPage::showLoading()
{
    ui->loading->show();
    ui->imageShow->hide();
}

void PayPage::hideLoading()
{
    ui->loading->hide();
    ui->imageShow->show();
}

// The image arrives as a QImage because a QPixmap belongs to the GUI thread; the conversion is
// done here.
void PayPage::showQrcSlots(const QImage &image)
{
    qDebug() << "qrc width" << image.width();
    qDebug() << "qrc height" << image.height();
    ui->imageShow->show();
    ui->imageShow->setPixmap(QPixmap::fromImage(image));
}

// Changes the page's order and the polled id together. orderNotEffective compares the two, so
// letting them drift apart would make it drop valid answers as stale.
void PayPage::setCurrentOrder(const Order &order)
{
    currentOrder = order;
    askOrderWork->setOrderId(order.id.toUtf8());
}

// Meant to run once per page: a second call would connect both signals again, and each answer
// would then be handled twice.
void PayPage::askOrder()
{
    askOrderWork->setOrderId(currentOrder.id.toUtf8());
    // The overload is spelled out because QThread has a finished signal of its own without
    // arguments.
    connect(askOrderWork, qOverload<AskOrder, QString>(&AskOrderWork::finished), this,
            &PayPage::askOrderSuccessfully);
    connect(askOrderWork, &AskOrderWork::orderNotEffective, this, &PayPage::orderNotEffective);
    askOrderWork->start(QThread::InheritPriority);
}

void PayPage::pauseOrder() { askOrderWork->pause(); }

void PayPage::startAsk() { askOrderWork->resume(); }

// Asks the thread to end, unlike pauseOrder, which startAsk can undo.
void PayPage::stopAsk() { askOrderWork->requestStop(); }

void PayPage::orderNotEffective(const QString &queriedId)
{
    // Only the order on screen needs replacing; an answer about an earlier one is stale.
    if (queriedId != currentOrder.id)
        return;
    refreshOrderSlots();
}

void PayPage::refreshOrderSlots()
{
    refreshOrder();
    qDebug() << "refreshOrderSlots";
}

void PayPage::refreshOrder()
{
    // An empty code means the product is not sold with this method; the order on screen then stays
    // as it is.
    const QString code = payModelCode(product->payModel, payMethod);
    if (code.isEmpty())
        return;
    refreshOrderWith(code);
}

void PayPage::refreshOrderWith(const QString &payModelCode)
{
    // Read afresh for every job, so a phone number stored since the last one is used.
    const QString phone = settingsStore().value(SettingsStore::phoneKey);
    // Every job started supersedes the ones before it: only the newest delivers.
    const qint64 serial = ++*refreshSerial;
    auto *runner = new RefreshOrderRunner(payModelCode, this, this, phone, versionItem.id, refreshSerial, serial,
                                          useCoupon, useCoupon2);
    QThreadPool::globalInstance()->start(runner, 0);
}

void PayPage::refreshStarted() { emit showLoadingSignal(); }

void PayPage::refreshFailed(const QString &message) { showToastFuck(message); }

void PayPage::installOrder(const Order &order)
{
    // The price changes here, not when a coupon is accepted, so the text changes together with the
    // order it belongs to.
    updatePriceTexts();
    setCurrentOrder(order);
    installedOrders.append(order);
    // A status answer can only be about one of the last few orders polled.
    while (installedOrders.size() > keptOrders)
        installedOrders.removeFirst();
    // Resumes polling only after setCurrentOrder has passed on the new id.
    startAsk();
}

void PayPage::qrcReady(const QImage &image) { emit setQrcSignal(image); }

void PayPage::qrcShown() { emit hideLoadingSignal(); }

void PayPage::updatePriceTexts()
{
    // The second offer outranks the first. Both flags are set when a customer accepts the coupon,
    // closes again and accepts the last price; prePrice2 then applies.
    const QString price = useCoupon2 ? versionItem.prePrice2 : useCoupon ? versionItem.prePrice : versionItem.price;
    ui->priceFirst->setText(QStringLiteral("￥") + price + QStringLiteral("元/永久激活"));
    // A copy, so that the replacement below leaves the placeholder in the shared config text for
    // the next update.
    ConfigText priceLine = remoteConfig.text3;
    // Filled with the full price even when a coupon is in use.
    priceLine.text.replace(QStringLiteral("$price$"), versionItem.price);
    showConfigText(ui->priceLast, priceLine);
    // Named after what they show, so a screen reader follows each coupon.
    ui->priceFirst->setAccessibleName(ui->priceFirst->text());
    ui->priceFirst->setAccessibleDescription(QStringLiteral("应付金额"));
    ui->priceLast->setAccessibleName(ui->priceLast->text());
}

void PayPage::askOrderSuccessfully(const AskOrder &answer, const QString &queriedId)
{
    // A further paid answer after the hand-over is ignored.
    if (handedOver)
        return;
    printLine(QStringLiteral("askOrderSuccessfully"));
    stopAsk();
    // The answer is about the order it asked for, which may be one installed before the current one. When
    // that order is no longer kept, the answer alone describes it: never another order under its key.
    Order paid;
    bool kept = currentOrder.id == queriedId;
    if (kept)
        paid = currentOrder;
    // Searched even when the current order matched; among entries with the same id the newest
    // wins.
    for (const Order &order : installedOrders) {
        if (order.id == queriedId) {
            paid = order;
            kept = true;
        }
    }
    if (!kept) {
        paid.id = queriedId;
        paid.orderId = answer.orderId;
        paid.versionItem = answer.versionItem;
    }
    // The key, its id and the phone number come from the answer in every case, since the stored
    // order dates from before the payment.
    paid.cardamom = answer.cardamom;
    paid.cardamonId = answer.cardamomId;
    paid.tel = answer.tel;
    if (openOffer) {
        // Routing now would delete the page under the open dialog: close the offer as refused
        // and hand over once its loop has returned.
        paidDuringOffer = true;
        paidOrder = paid;
        openOffer->reject();
        return;
    }
    handOver(paid);
}

void PayPage::handOver(const Order &paid)
{
    // Set before the signal, because its receiver may delete the page. No member may be touched
    // after the emit.
    handedOver = true;
    emit gotoOrderPage(paid);
}

// With coupon1 = 10 and coupon2 = 5, the first close offers 10; refusing it leads here again with
// type 2 and offers 5; refusing that quits. If the 10 is accepted, the next close skips the first
// branch and offers 5.
void PayPage::windowClose(QCloseEvent *event, int type)
{
    qDebug() << "windowClose invoke";
    const qint32 coupon1 = product->coupon1;
    const qint32 coupon2 = product->coupon2;
    qDebug() << coupon1;
    qDebug() << coupon2;
    printLine(QString::number(coupon1));
    printLine(QString::number(coupon2));
    if (handedOver)
        return; // paid: the window closes like on the order page

    if (type == 1 && !useCoupon) {
        if (useCoupon2) {
            quit(event);
        } else if (coupon1 != 0 || coupon2 != 0) {
            makeOffer(event, Offer::Coupon);
        } else {
            qDebug() << QThread::currentThread()->objectName() << "--" << "use exit";
            quit(event);
        }
        return;
    }
    // No second offer remains, so the event is left as it came in.
    if (useCoupon2 || coupon2 == 0)
        return;
    makeOffer(event, Offer::LastPrice);
}

void PayPage::makeOffer(QCloseEvent *event, Offer offer)
{
    const QString amount = QString::number(offer == Offer::Coupon ? product->coupon1 : product->coupon2);
    // Centred over the main window named explicitly: the toolkit's list of top-level windows also
    // holds the dialog itself and any toast.
    CouponDialog dialog(imageMap().value(QStringLiteral("icon")), product->name, amount, window());
    dialog.setFixedSize(400, 270);
    // Holds polling while the customer decides; accepting resumes it. An answer already on its way
    // can still arrive inside the dialog's loop.
    pauseOrder();
    if (offer == Offer::Coupon) {
        dialog.setHeadline(QStringLiteral("恭喜您获得"));
        dialog.setPriceText(QStringLiteral("【") + amount + QStringLiteral("元优惠券】"));
        dialog.setQuestion(QStringLiteral("是否使用优惠券继续购买?"));
    } else {
        dialog.setHeadline(QStringLiteral("最后福利!"));
        dialog.setPriceText(amount + QStringLiteral("元直接拿下!"));
        dialog.setQuestion(QStringLiteral("请问客官需要吗？"));
    }

    // The dialog's loop handles other events, which may delete the page. If that happened, no
    // member may be read after exec returns.
    const QPointer<PayPage> alive(this);
    openOffer = &dialog;
    const int result = dialog.exec();
    if (!alive)
        return;
    // Cleared before the result is handled, because a refusal can open the second dialog while
    // this one is still on the stack.
    openOffer = nullptr;

    // Checked before the result: the forced reject would otherwise count as a refusal and lead to
    // another offer or to quitting.
    if (paidDuringOffer) {
        // The customer paid while deciding: keep the window and show the key.
        event->ignore();
        handOver(paidOrder);
        return;
    }
    if (result == QDialog::Accepted) {
        qDebug() << "dialog accepted ,set useCoupon true,refreshOrder,ignore event";
        if (offer == Offer::Coupon)
            useCoupon = true;
        else
            useCoupon2 = true;
        // The flag has to be set first, since the new job is created with both flags.
        refreshOrder();
        event->ignore();
        // Until the new order is installed, polling goes on for the old one, so a payment of that
        // order is still noticed.
        startAsk();
    } else if (offer == Offer::Coupon && !useCoupon2) {
        // Passes the same event on to the second offer. A refusal there takes the last branch, so
        // the calls nest no deeper.
        windowClose(event, 2);
    } else {
        qDebug() << "dialog rejected,exit application";
        quit(event);
    }
}

void PayPage::quit(QCloseEvent *event)
{
    event->accept();
    stopAsk();
    // The timer's context is the application, not the page, so the exit still happens if the page
    // is deleted during the delay.
    QTimer::singleShot(quitDelayMs, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
}

void PayPage::returnUpperLevelSlots()
{
    stopAsk();
    emit returnUpperLevel();
}

void PayPage::showToastFuck(const QString &text) { ToastWindow::toast(this, text); }

void PayPage::paintEvent(QPaintEvent *event) { QFrame::paintEvent(event); }
