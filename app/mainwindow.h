#pragma once

#include <QMainWindow>
#include <QScopedPointer>

struct Order;
struct ProductInfo;
struct VersionItem;
class Activation;
class ImageViewer;
class OrderPage;
class PayPage;
class QCloseEvent;
class QFrame;
class QVBoxLayout;
class ToolArea;

namespace Ui {
class MainWindow;
}

// The fixed-size shop window: a stage on the left showing one purchase page at a time, and a
// column on the right.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(ProductInfo *product, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Puts page on the stage; the page shown before is removed and deleted later.
    void setCurrentPage(QFrame *page);

signals:
    // Emitted by closeEvent before the window decides; the pay page shown answers it.
    void closeSignal(QCloseEvent *event);

public slots:
    void routeActivationPage();
    void routePayPage(const VersionItem &versionItem);
    void routeOrderPage(const Order &order);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void restoreSavedOrder();
    Activation *createActivationPage();
    PayPage *createPayPage(const VersionItem &versionItem);
    OrderPage *createOrderPage(const Order &order);
    void setScanViewerVisible(bool visible);

    const QScopedPointer<Ui::MainWindow> ui;
    QVBoxLayout *stageLayout = nullptr;
    QFrame *currentPage = nullptr;
    ProductInfo *product;
    QVBoxLayout *rightColumn = nullptr;
    ToolArea *toolArea = nullptr;
    ImageViewer *scanViewer = nullptr;
};
