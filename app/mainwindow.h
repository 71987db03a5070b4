#pragma once

#include <QMainWindow>
#include <QScopedPointer>

struct ProductInfo;
struct VersionItem;
class QFrame;
class QVBoxLayout;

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

public slots:
    void routeActivationPage();
    void routePayPage(const VersionItem &versionItem);

private:
    const QScopedPointer<Ui::MainWindow> ui;
    QVBoxLayout *stageLayout = nullptr;
    QFrame *currentPage = nullptr;
    ProductInfo *product;
    QVBoxLayout *rightColumn = nullptr;
};
