/*
 * Builds a fresh main window for each test and inspects its widget tree without showing it. The
 * scripted server and the product are set up once, before the first window exists, and each window
 * receives a pointer to that same product. The tests only read the window, so neither depends on
 * the other's order.
 */
#include "mainwindow.h"
#include "productinfo.h"
#include "scriptedserver.h"

#include <QBoxLayout>
#include <QFrame>
#include <QtTest>

#include <memory>

// The window's frame: the names the style sheet styles it by, and the two columns it divides its
// width into. The first page may ask the shop for its data, so a scripted shop answers.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void frameObjectNames();
    void leftColumnTwiceAsWideAsRight();

private:
    ScriptedServer server;
    ProductInfo product;
    // Declared last, so it is destroyed before the product it was given a pointer to.
    std::unique_ptr<MainWindow> window;
};

void TestMainWindow::initTestCase()
{
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
    server.setJson("/public/version_list.json", R"([{"id":"v1","name":"Basic","price":"49.00"}])");
    product.id = QStringLiteral("449");
    product.name = QStringLiteral("测试商店");
    product.scanPng = QLatin1String("");
}

void TestMainWindow::init() { window = std::make_unique<MainWindow>(&product); }

void TestMainWindow::cleanup() { window.reset(); }

void TestMainWindow::frameObjectNames()
{
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QWidget *central = window->centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QStringLiteral("centralwidget"));

    auto *leftContent = central->findChild<QFrame *>(QStringLiteral("mainLeftContentQFrame"));
    QVERIFY(leftContent);
    // findChild searches the whole subtree, so only the parent comparison proves the frame is a
    // direct child.
    QCOMPARE(leftContent->parentWidget(), central);
    auto *leftStage = leftContent->findChild<QFrame *>(QStringLiteral("leftStage"));
    QVERIFY(leftStage);
    QCOMPARE(leftStage->parentWidget(), leftContent);

    // The first page stands on the stage.
    auto *page = leftStage->findChild<QFrame *>(QStringLiteral("activation"));
    QVERIFY(page);
    QCOMPARE(page->parentWidget(), leftStage);
}

void TestMainWindow::leftColumnTwiceAsWideAsRight()
{
    auto *columns = qobject_cast<QBoxLayout *>(window->centralWidget()->layout());
    QVERIFY(columns);
    QCOMPARE(columns->direction(), QBoxLayout::LeftToRight);
    // A mismatch returns here, so itemAt(0) is reached only when two items exist.
    QCOMPARE(columns->count(), 2);
    QCOMPARE(columns->itemAt(0)->widget()->objectName(), QStringLiteral("mainLeftContentQFrame"));
    // Stretch factors are relative: at 2 to 1, 900 pixels split into 600 and 300, size limits
    // permitting.
    QCOMPARE(columns->stretch(0), 2);
    QCOMPARE(columns->stretch(1), 1);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
