/*
 * Checks when a toast appears, where it is placed and how it goes away. A toast asked for on the
 * GUI thread must be there at once, while one asked for by a worker must wait until the event loop
 * delivers the request. The helpers find toasts among the shown windows, and cleanup dismisses
 * leftovers after each test so that the next one can count from zero.
 */
#include "toastfinder.h"
#include "toastwindow.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QThread>
#include <QtTest>

// Stands in for a page: the slot a worker's toast request is re-posted to.
class Receiver : public QObject
{
    Q_OBJECT
public slots:
    void showToastFuck(QString text) { ToastWindow::popup(text); }
};

class TestToastWindow : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void guiThreadToastShowsAtOnce();
    void workerToastWaitsForTheEventLoop();
    void centredOverActiveWindowAndNotWrapped();
    void closesAndReleasesItself();
};

void TestToastWindow::cleanup() { dismissToasts(); }

void TestToastWindow::guiThreadToastShowsAtOnce()
{
    // No receiver is passed, and no event loop runs before the check.
    ToastWindow::toast(nullptr, QStringLiteral("复制成功"));
    QCOMPARE(toastTexts(), QStringList { "复制成功" });
    const QList<QWidget *> shown = shownToasts();
    QVERIFY(shown.first()->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(shown.first()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

void TestToastWindow::workerToastWaitsForTheEventLoop()
{
    Receiver receiver;
    QThread *worker = QThread::create([&receiver] { ToastWindow::toast(&receiver, QStringLiteral("查询失败")); });
    worker->start();
    // wait() blocks without running the event loop, so the request stays queued for the check
    // below. It also keeps the receiver alive for the thread that refers to it.
    worker->wait();
    delete worker;
    QVERIFY2(shownToasts().isEmpty(), "a worker's toast must not be built off the GUI thread");
    // This retry runs the event loop, which lets the queued request through.
    QTRY_COMPARE(toastTexts(), QStringList { "查询失败" });
}

void TestToastWindow::centredOverActiveWindowAndNotWrapped()
{
    QWidget window;
    window.setGeometry(100, 80, 900, 600);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));

    const QString longText(40, QChar(0x6D4B));
    ToastWindow::popup(longText);
    QCOMPARE(shownToasts().size(), 1);
    QPointer<QWidget> toast = shownToasts().first();
    QLabel *label = toast->findChild<QLabel *>(QStringLiteral("ToastLabel"));
    QVERIFY(label);
    QVERIFY(!label->wordWrap());
    QVERIFY2(toast->width() > label->fontMetrics().horizontalAdvance(longText), "the box grows with its text");

    // With the window at (100, 80) and a 700 x 60 toast this gives (200, 350).
    const auto centred = [&] {
        return QPoint(window.pos().x() + (window.width() - toast->width()) / 2,
                      window.pos().y() + (window.height() - toast->height()) / 2);
    };
    // The offscreen platform activates every shown window; a real desktop keeps the shop window active.
    QApplication::setActiveWindow(&window);
    toast->grab(); // paints, and placement happens on paint
    // Computed after the grab, so it uses the toast's size after painting.
    const QPoint expected = centred();
    // The guard turns a toast that closes during the retries into a failed comparison instead of a
    // null access.
    QTRY_COMPARE_WITH_TIMEOUT(toast ? toast->pos() : QPoint(), expected, 1000);
}

void TestToastWindow::closesAndReleasesItself()
{
    ToastWindow::popup(QStringLiteral("bye"));
    QCOMPARE(shownToasts().size(), 1);
    QPointer<QWidget> toast = shownToasts().first();
    QTest::qWait(2500);
    QVERIFY2(toast && toast->isVisible(), "a toast stays about three seconds");
    // The guarded pointer turns null only when the toast is deleted, so merely hiding it is not
    // enough.
    QTRY_VERIFY_WITH_TIMEOUT(toast.isNull(), 5000);
}

QTEST_MAIN(TestToastWindow)
#include "tst_toastwindow.moc"
