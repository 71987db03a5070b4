#include "shopclient.h"

#include "buildconfig.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <memory>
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
    return getJson(bootstrapUrl(), [](const QJsonDocument &document) {
        const QJsonValue exe = document.object().value(QStringLiteral("exe"));
        const QString address = exe.isString() ? exe.toString() : QString();
        qDebug() << "Error: " << address;
        return address;
    });
}

} // namespace

QString bootstrapUrl()
{
    QString host = qEnvironmentVariable("QUILLMERE_BOOTSTRAP_HOST");
    if (host.isEmpty())
        host = QStringLiteral(QUILLMERE_BOOTSTRAP_HOST_TEXT);
    return QStringLiteral("http://") + host + QStringLiteral("/exe/domain2025.json");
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

QByteArray shopclient_detail::fetch(const QString &url, Kind kind)
{
    const QUrl target(url, QUrl::TolerantMode);
    if (kind == Kind::Json)
        qDebug() << "GET:" << target;

    QByteArray body;
    {
        // One manager per call, on the calling thread, so worker threads need no event loop of their own.
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(target)));
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // Qt reports 4xx and 5xx answers as errors too; those are status failures. A connection or
        // proxy failure (codes below 200), even after the headers arrived, is a network error.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        if (error != QNetworkReply::NoError && (!status.isValid() || error < 200)) {
            qDebug() << "Error: " << reply->errorString();
            throw std::runtime_error(kind == Kind::Json ? "请求服务器失败" : "request server error");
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
