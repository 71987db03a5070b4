#pragma once

#include "askorder.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <mutex>

// Asks the shop every three seconds whether the pay page's order has been paid, on a thread of its
// own. The object belongs to the GUI thread, which gives it order ids, pauses, resumes and stops it;
// the loop runs on the thread the object stands for. Every outcome names the order id it asked
// about, so the page can tell an answer about its current order from one about an earlier order.
class AskOrderWork : public QThread
{
    Q_OBJECT

public:
    explicit AskOrderWork(QObject *parent = nullptr);
    ~AskOrderWork() override;

    // Called on the GUI thread.
    void setOrderId(const QByteArray &id);
    void pause();
    void resume();
    // Ends the loop soon without waiting for it: a query under way is aborted and nothing more is
    // emitted.
    void requestStop();

    static constexpr qint64 pollInterval = 3000;

signals:
    // The order queried as queriedId is paid.
    void finished(AskOrder answer, QString queriedId);
    // The order queried as queriedId is no longer effective. The loop goes on and waits for the
    // id of the order that replaces it.
    void orderNotEffective(QString queriedId);

public slots:
    void doWork();

protected:
    void run() override;

private:
    enum class Outcome { Pending, NotEffective, Paid, Stopped };
    Outcome ask(const QByteArray &id, AskOrder &answer);
    bool stopping();

    QByteArray orderId;
    // Standard primitives, which thread checkers see through.
    std::mutex mutex;
    bool paused = false;
    bool stopRequested = false;
    std::condition_variable wakeUp;
    qint64 lastAskTime = 0; // monotonic ms at the end of the last unanswered query; 0 before any
};
