#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "activation.h"
#include "paypage.h"
#include "productinfo.h"

#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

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
    rightColumn->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Expanding));

    routeActivationPage();
}

MainWindow::~MainWindow() = default;

void MainWindow::setCurrentPage(QFrame *page)
{
    if (currentPage) {
        stageLayout->removeWidget(currentPage);
        currentPage->deleteLater();
    }
    currentPage = page;
    stageLayout->addWidget(page, 0);
}

void MainWindow::routeActivationPage()
{
    qDebug() << "route activation page";
    auto *page = new Activation();
    connect(page, &Activation::gotoPayPage, this, &MainWindow::routePayPage);
    setCurrentPage(page);
}

void MainWindow::routePayPage(const VersionItem &versionItem)
{
    qDebug() << "route pay page";
    auto *page = new PayPage(versionItem, product);
    connect(page, &PayPage::returnUpperLevel, this, &MainWindow::routeActivationPage);
    connect(page, &PayPage::gotoOrderPage, this, [](const Order &order) { qDebug() << "paid order" << order.orderId; });
    setCurrentPage(page);
}
