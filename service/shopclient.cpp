#include "shopclient.h"

#include "buildconfig.h"
#include "transportsecurity.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

const QString PRODUCT_ID = QStringLiteral(QUILLMERE_PRODUCT_ID_TEXT);

namespace {

// Written once by the first successful discovery on the GUI thread, before any worker runs.
QString &apiBaseAddress()
{
    static QString address;
    return address;
}

QString discoverBaseAddress()
{
    const QString bootstrap = bootstrapUrl();
    // Decided before the request: whoever answers an https bootstrap address can name no plain one.
    if (QUrl(bootstrap).scheme() == QLatin1String("https"))
        requireHttps();
    return getJson(bootstrap, [](const QJsonDocument &document) {
        const QJsonValue exe = document.object().value(QStringLiteral("exe"));
        const QString address = exe.isString() ? exe.toString() : QString();
        qDebug() << "Error: " << address;
        // Refused like a missing address: nothing is stored, and the request being built fails.
        if (!address.isEmpty() && !secureEnough(QUrl(address, QUrl::TolerantMode), "base address"))
            return QString();
        return address;
    });
}

} // namespace

QString bootstrapUrl()
{
    QString host = qEnvironmentVariable("QUILLMERE_BOOTSTRAP_HOST");
    if (host.isEmpty())
        host = QStringLiteral(QUILLMERE_BOOTSTRAP_HOST_TEXT);
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    // A bare host keeps plain http, the form an existing shop may only speak.
    if (!host.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        && !host.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        host.prepend(QStringLiteral("http://"));
    return host + QStringLiteral("/exe/domain2025.json");
}

QString createUrl(const QString &path)
{
    QString &address = apiBaseAddress();
    if (address.isEmpty())
        address = discoverBaseAddress();
    const QString url = address + path;
    const QByteArray line = url.toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    qDebug() << "create url:" << url;
    return url;
}

QString percentEncoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

namespace {

// Every request in flight, with the thread it waits on, so that quitting or a worker's stop can
// abort it. A request registers under the lock, so one that starts after quitting began is refused
// and one that started before is aborted: none is left waiting once the application goes.
struct InFlight
{
    std::mutex lock;
    std::condition_variable quitting; // wakes the pauses before requests
    bool quitRequested = false;
    QHash<QNetworkReply *, QThread *> replies;
    QSet<QThread *> cancelledThreads;
};

InFlight &inFlight()
{
    static InFlight state;
    return state;
}

// Posted to the reply's own thread, where its nested event loop delivers it.
void postAbort(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

void quitStarted()
{
    InFlight &state = inFlight();
    std::unique_lock<std::mutex> locker(state.lock);
    state.quitRequested = true;
    for (auto it = state.replies.cbegin(); it != state.replies.cend(); ++it)
        postAbort(it.key());
    state.quitting.notify_all();
}

void watchForQuit()
{
    static std::once_flag connected;
    std::call_once(connected, [] {
        QCoreApplication *app = QCoreApplication::instance();
        // Direct: aboutToQuit is emitted on the GUI thread while the application still exists.
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, &quitStarted, Qt::DirectConnection);
    });
}

// Whether the calling thread may request (not quitting, thread not cancelled); the lock is held.
bool allowedLocked(const InFlight &state)
{
    return !state.quitRequested && !state.cancelledThreads.contains(QThread::currentThread());
}

// False when no request may start on the calling thread.
bool mayRequest()
{
    InFlight &state = inFlight();
    std::unique_lock<std::mutex> locker(state.lock);
    return allowedLocked(state);
}

// Registers reply; false when the request must not go on (quitting, or its thread was cancelled).
bool track(QNetworkReply *reply)
{
    InFlight &state = inFlight();
    std::unique_lock<std::mutex> locker(state.lock);
    if (!allowedLocked(state))
        return false;
    state.replies.insert(reply, QThread::currentThread());
    return true;
}

void untrack(QNetworkReply *reply)
{
    InFlight &state = inFlight();
    std::unique_lock<std::mutex> locker(state.lock);
    state.replies.remove(reply);
}

int requestTimeoutMs()
{
    bool ok = false;
    const int overridden = qEnvironmentVariableIntValue("QUILLMERE_REQUEST_TIMEOUT_MS", &ok);
    return ok && overridden > 0 ? overridden : requestTimeoutDefaultMs;
}

bool isPictureUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

bool pauseUnlessQuitting(unsigned long ms)
{
    InFlight &state = inFlight();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> locker(state.lock);
    state.quitting.wait_until(locker, deadline, [&state] { return state.quitRequested; });
    return !state.quitRequested;
}

void cancelRequestsOn(QThread *thread)
{
    InFlight &state = inFlight();
    std::unique_lock<std::mutex> locker(state.lock);
    state.cancelledThreads.insert(thread);
    for (auto it = state.replies.cbegin(); it != state.replies.cend(); ++it) {
        if (it.value() == thread)
            postAbort(it.key());
    }
}

void allowRequestsOn(QThread *thread)
{
    InFlight &state = inFlight();
    std::unique_lock<std::mutex> locker(state.lock);
    state.cancelledThreads.remove(thread);
}

QByteArray shopclient_detail::fetch(const QString &url, Kind kind)
{
    const char *const networkFailure = kind == Kind::Json ? "请求服务器失败" : "request server error";
    const QUrl target(url, QUrl::TolerantMode);
    if (kind == Kind::Json)
        qDebug() << "GET:" << target;
    // A picture named by a server record must never make the client read a local file or reach
    // out to a share with the user's credentials.
    if (kind == Kind::Bytes && !isPictureUrl(target)) {
        qDebug() << "Error: " << "refused picture address" << target.scheme();
        throw std::runtime_error(networkFailure);
    }
    if (!secureEnough(target, kind == Kind::Json ? "shop address" : "picture"))
        throw std::runtime_error(networkFailure);
    // Pins are only checked on a handshake, so a pinned build never asks its shop without one.
    if (kind == Kind::Json && !pinnedKeyHashes().isEmpty()
        && target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        qDebug() << "Error: " << "refused shop address" << target.toString() << "- a pinned build speaks https only";
        throw std::runtime_error(networkFailure);
    }
    if (!QCoreApplication::instance())
        throw std::runtime_error(networkFailure);
    watchForQuit();

    // Checked before anything is sent, and again once the reply is registered, for a quit or a
    // stop that comes in between.
    if (!mayRequest()) {
        qDebug() << "Error: " << "request refused while quitting or stopping";
        throw std::runtime_error(networkFailure);
    }

    QByteArray body;
    {
        // One manager per call, on the calling thread, so worker threads need no event loop of their own.
        QNetworkAccessManager manager;
        QNetworkRequest request(target);
        useClientTls(request);
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        if (!track(reply.get())) {
            reply->abort();
            qDebug() << "Error: " << "request refused while quitting or stopping";
            throw std::runtime_error(networkFailure);
        }
        // Pins are for the shop's own endpoints; pictures may come from hosts whose keys the shop
        // does not hold.
        watchPeer(reply.get(), kind == Kind::Json);
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            // The whole exchange, not only the silence between bytes, is bounded: a shop that
            // drips or never answers fails like a lost connection.
            QTimer timeout;
            timeout.setSingleShot(true);
            timeout.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timeout, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
            timeout.start(requestTimeoutMs());
            loop.exec();
            // An application quitting ends every loop on its thread, this one too.
            if (!reply->isFinished())
                reply->abort();
        }
        untrack(reply.get());

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        // Qt reports 4xx and 5xx answers as errors too; those are status failures. Any other error
        // (connection, proxy, timeout, a body that does not decode) fails the request whatever
        // the status said.
        const bool statusError = status.isValid() && status.toInt() != 200 && error >= 200;
        if (error != QNetworkReply::NoError && !statusError) {
            qDebug() << "Error: " << reply->errorString();
            throw std::runtime_error(networkFailure);
        }
        if (status.toInt() != 200)
            throw std::runtime_error("请求失败!");
        body = reply->readAll();
    }
    // A thread without an event loop never reaches the deferred deletes that the network stack
    // posts on teardown; run them here so that repeated requests do not pile them up.
    if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return body;
}
