#include "askorderwork.h"

#include "recordreaders.h"
#include "shopclient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

qint64 monotonicNowMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

} // namespace

AskOrderWork::AskOrderWork(QObject *parent)
    : QThread(parent)
{
    qRegisterMetaType<AskOrder>("AskOrder");
}

AskOrderWork::~AskOrderWork()
{
    // The owner stops and waits before it lets go; this only guards against an owner that forgot.
    requestStop();
    wait();
    // The stop marked this address as cancelled; a thread object built here later must not inherit it.
    allowRequestsOn(this);
}

void AskOrderWork::setOrderId(const QByteArray &id)
{
    std::unique_lock<std::mutex> locker(mutex);
    orderId = id;
    wakeUp.notify_all();
}

void AskOrderWork::pause()
{
    std::unique_lock<std::mutex> locker(mutex);
    paused = true;
}

void AskOrderWork::resume()
{
    std::unique_lock<std::mutex> locker(mutex);
    paused = false;
    wakeUp.notify_all();
}

void AskOrderWork::requestStop()
{
    {
        std::unique_lock<std::mutex> locker(mutex);
        stopRequested = true;
        wakeUp.notify_all();
    }
    // A query that hangs must not hold the page, or the program, that is leaving.
    cancelRequestsOn(this);
}

bool AskOrderWork::stopping()
{
    std::unique_lock<std::mutex> locker(mutex);
    return stopRequested;
}

void AskOrderWork::run()
{
    allowRequestsOn(this);
    doWork();
    allowRequestsOn(this);
}

void AskOrderWork::doWork()
{
    for (;;) {
        QByteArray id;
        {
            std::unique_lock<std::mutex> locker(mutex);
            while (!stopRequested && (paused || orderId.isEmpty()))
                wakeUp.wait(locker);
            if (stopRequested)
                return;
            id = orderId;

            // The interval since the last query, slept where a stop can cut it short.
            if (lastAskTime != 0) {
                const qint64 elapsed = monotonicNowMs() - lastAskTime;
                if (elapsed <= pollInterval) {
                    const qint64 rest = pollInterval - elapsed;
                    const auto deadline
                        = std::chrono::steady_clock::now() + std::chrono::milliseconds(rest > 0 ? rest : 100);
                    wakeUp.wait_until(locker, deadline, [this] { return stopRequested; });
                    if (stopRequested)
                        return;
                    continue;
                }
            }
        }

        AskOrder answer;
        switch (ask(id, answer)) {
        case Outcome::Stopped:
            return;
        case Outcome::NotEffective: {
            qDebug() << "send refreshOrderSignal";
            {
                // Wait for the replacing order; a newer id given meanwhile is kept.
                std::unique_lock<std::mutex> locker(mutex);
                if (orderId == id)
                    orderId.clear();
            }
            lastAskTime = 0;
            emit orderNotEffective(QString::fromUtf8(id));
            break;
        }
        case Outcome::Paid: {
            qDebug() << "go to order info";
            std::fputs("go to order info\n", stdout);
            std::fflush(stdout);
            emit finished(answer, QString::fromUtf8(id));
            return;
        }
        case Outcome::Pending:
            lastAskTime = monotonicNowMs();
            break;
        }
    }
}

AskOrderWork::Outcome AskOrderWork::ask(const QByteArray &id, AskOrder &answer)
{
    try {
        const QString url = createUrl(QStringLiteral("/public/askOrder.json")) + QStringLiteral("?id=")
            + percentEncoded(QString::fromUtf8(id));
        answer = getJson(url, [](const QJsonDocument &document) {
            // A garbled answer says nothing about the order: the code the customer is scanning
            // must not be thrown away for it.
            if (!document.isObject())
                throw std::runtime_error("status answer is not a JSON object");
            return readAskOrder(document);
        });
    } catch (const std::exception &error) {
        if (stopping())
            return Outcome::Stopped;
        qDebug() << "status query failed:" << error.what();
        return Outcome::Pending;
    }
    if (stopping())
        return Outcome::Stopped;
    if (!answer.effective)
        return Outcome::NotEffective;
    if (answer.status == 1)
        return Outcome::Paid;
    return Outcome::Pending;
}
