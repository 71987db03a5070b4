#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "activation.h"
#include "answerlog.h"
#include "imageviewer.h"
#include "orderpage.h"
#include "paypage.h"
#include "productinfo.h"
#include "recordreaders.h"
#include "settingsstore.h"
#include "shopclient.h"
#include "toolarea.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <stdexcept>

namespace {

// This module's own handle on the settings store.
SettingsStore &settingsStore()
{
    static SettingsStore store;
    return store;
}

} // namespace

MainWindow::MainWindow(ProductInfo *product, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , product(product)
{
    ui->setupUi(this);

    QWidget *central = ui->centralwidget;
    central->setContentsMargins(0, 0, 0, 0);
    auto *columns = new QHBoxLayout(central);
    columns->setContentsMargins(0, 0, 0, 0);

    auto *leftContent = new QFrame(central);
    leftContent->setObjectName(QStringLiteral("mainLeftContentQFrame"));
    auto *leftLayout = new QVBoxLayout(leftContent);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    auto *leftStage = new QFrame(leftContent);
    leftStage->setObjectName(QStringLiteral("leftStage"));
    leftStage->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(leftStage, 0);
    stageLayout = new QVBoxLayout(leftStage);
    stageLayout->setContentsMargins(0, 0, 0, 0);
    columns->addWidget(leftContent, 2);

    auto *rightFrame = new QFrame(central);
    rightColumn = new QVBoxLayout(rightFrame);
    columns->addWidget(rightFrame, 1);

    toolArea = new ToolArea();
    toolArea->setCustomServiceUrl(product->customServiceUrl);
    toolArea->setGiftImageUrl(product->couponPng);
    rightColumn->addWidget(toolArea);
    if (!product->scanPng.isEmpty()) {
        scanViewer = new ImageViewer(product->scanPng);
        scanViewer->setContentsMargins(0, 30, 0, 0);
        scanViewer->setFixedWidth(300);
        scanViewer->setFixedHeight(400);
        rightColumn->addWidget(scanViewer);
        scanViewer->hide();
    }
    rightColumn->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Expanding));

    restoreSavedOrder();
}

MainWindow::~MainWindow() = default;

void MainWindow::restoreSavedOrder()
{
    const QString savedId = settingsStore().value(SettingsStore::orderIdKey(product->id));
    qDebug() << "init orderId:" << savedId;
    if (savedId.isEmpty()) {
        routeActivationPage();
        return;
    }
    Order order;
    try {
        const QString url = createUrl(QStringLiteral("/public/queryByOrderNumber")) + QStringLiteral("?id=")
            + percentEncoded(savedId);
        order = getJson(url, [](const QJsonDocument &document) {
            logAnswer(document);
            if (!document.isObject())
                throw std::runtime_error("saved order answer is not a JSON object");
            return readOrder(document);
        });
    } catch (const std::exception &error) {
        // The id stays saved: the next start asks again.
        qDebug() << "saved order lookup failed:" << error.what();
        routeActivationPage();
        return;
    }
    if (order.payStatus != 1) {
        routeActivationPage();
        return;
    }
    // The answer is the order asked for by the saved number: without a number of its own it keeps that one,
    // so that the next start finds it again.
    if (order.orderId.isEmpty())
        order.orderId = savedId;
    routeOrderPage(order);
}

void MainWindow::setCurrentPage(QFrame *page)
{
    if (currentPage) {
        stageLayout->removeWidget(currentPage);
        currentPage->deleteLater();
    }
    currentPage = page;
    stageLayout->addWidget(page, 0);
}

void MainWindow::setScanViewerVisible(bool visible)
{
    if (scanViewer && !product->scanPng.isEmpty())
        scanViewer->setVisible(visible);
}

void MainWindow::routeActivationPage()
{
    qDebug() << "route activation page";
    setCurrentPage(createActivationPage());
    setScanViewerVisible(false);
}

void MainWindow::routePayPage(const VersionItem &versionItem)
{
    qDebug() << "route pay page";
    setScanViewerVisible(true);
    setCurrentPage(createPayPage(versionItem));
}

void MainWindow::routeOrderPage(const Order &paid)
{
    qDebug() << "route order page";
    toolArea->enableCustomerService();
    Order order = paid;
    order.productId = product->id;
    // Always the order shown now, even without a number: an older number kept here would bring back the
    // older order at the next start.
    settingsStore().setValue(SettingsStore::orderIdKey(product->id), order.orderId);
    setCurrentPage(createOrderPage(order));
    setScanViewerVisible(false);
}

Activation *MainWindow::createActivationPage()
{
    auto *page = new Activation();
    connect(page, &Activation::gotoPayPage, this, &MainWindow::routePayPage);
    connect(page, &Activation::gotoOrderPage, this, &MainWindow::routeOrderPage);
    return page;
}

PayPage *MainWindow::createPayPage(const VersionItem &versionItem)
{
    auto *page = new PayPage(versionItem, product);
    connect(page, &PayPage::returnUpperLevel, this, &MainWindow::routeActivationPage);
    connect(page, &PayPage::gotoOrderPage, this, &MainWindow::routeOrderPage);
    // The page is the context: the hand-over ends with the page.
    connect(this, &MainWindow::closeSignal, page, [this, page](QCloseEvent *event) {
        page->setProduct(product);
        page->windowClose(event, 1);
    });
    return page;
}

OrderPage *MainWindow::createOrderPage(const Order &order)
{
    auto *page = new OrderPage(order, product->customServiceUrl);
    page->setCustomServiceUrl(product->customServiceUrl);
    return page;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    emit closeSignal(event);
    if (event->isAccepted())
        QMainWindow::closeEvent(event);
}

void MainWindow::showEvent(QShowEvent *event) { QMainWindow::showEvent(event); }
