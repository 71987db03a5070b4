#include "shoprelay.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

ShopRelay::ShopRelay()
{
    context = new QObject;
    context->moveToThread(&thread);
    thread.start();
    onRelayThread([this] {
        listener = new QTcpServer(context);
        listener->listen(QHostAddress::LocalHost, 0);
        port = listener->serverPort();
        QObject::connect(listener, &QTcpServer::newConnection, listener, [this] { relayPending(); });
    });
}

ShopRelay::~ShopRelay()
{
    // The relayed connections are children of the listener and go with it.
    onRelayThread([this] { delete listener; });
    thread.quit();
    thread.wait();
    delete context;
}

QString ShopRelay::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

void ShopRelay::setShop(int shop)
{
    onRelayThread([this, shop] { shopPort = quint16(shop); });
}

void ShopRelay::refuseNow()
{
    onRelayThread([this] { listener->close(); });
}

void ShopRelay::refuseOnceAsked(const QByteArray &path)
{
    onRelayThread([this, path] { refusalTrigger = path; });
}

bool ShopRelay::acceptAgain()
{
    bool listening = false;
    onRelayThread([this, &listening] {
        refusalTrigger.clear();
        listening = listener->isListening() || listener->listen(QHostAddress::LocalHost, port);
    });
    return listening;
}

void ShopRelay::onRelayThread(const std::function<void()> &job)
{
    QMetaObject::invokeMethod(context, job, Qt::BlockingQueuedConnection);
}

void ShopRelay::relayPending()
{
    while (QTcpSocket *client = listener->nextPendingConnection()) {
        auto *shop = new QTcpSocket(client);
        // What the client sent before the shop's side was connected.
        auto early = std::make_shared<QByteArray>();
        auto firstBytes = std::make_shared<bool>(true);

        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, shop, early, firstBytes] {
            const QByteArray bytes = client->readAll();
            if (*firstBytes) {
                *firstBytes = false;
                if (!refusalTrigger.isEmpty() && bytes.startsWith("GET " + refusalTrigger))
                    listener->close();
            }
            if (shop->state() == QAbstractSocket::ConnectedState)
                shop->write(bytes);
            else
                early->append(bytes);
        });
        QObject::connect(shop, &QTcpSocket::connected, client, [shop, early] {
            shop->write(*early);
            early->clear();
        });
        QObject::connect(shop, &QTcpSocket::readyRead, client, [client, shop] { client->write(shop->readAll()); });
        // The shop closing, even in the middle of an answer, closes the client's side once what
        // arrived (passed on as it came) has been written; the client leaving ends the shop's side.
        QObject::connect(shop, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        // A shop that cannot be reached leaves the client with a closed connection, not a wait.
        QObject::connect(shop, &QTcpSocket::errorOccurred, client, [client](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::ConnectionRefusedError || error == QAbstractSocket::HostNotFoundError)
                client->abort();
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, [client, shop] {
            shop->abort();
            client->deleteLater();
        });
        shop->connectToHost(QHostAddress::LocalHost, shopPort);
    }
}
