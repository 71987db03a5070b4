#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

#include <functional>

class QObject;
class QTcpServer;

// A TCP relay on 127.0.0.1 in front of the scripted shop, on a thread of its own so that it relays
// while the test's thread waits. The client learns the shop's address once per process; pointing
// that address at the relay lets every case put a fresh shop behind it, and lets a case make the
// address refuse connections from a chosen moment on.
class ShopRelay
{
public:
    ShopRelay();
    ~ShopRelay();
    ShopRelay(const ShopRelay &) = delete;
    ShopRelay &operator=(const ShopRelay &) = delete;

    QString baseUrl() const; // "http://127.0.0.1:PORT"

    // Where connections accepted from now on are relayed to.
    void setShop(int port);
    // Stops listening: connections to the address are refused.
    void refuseNow();
    // Stops listening as soon as a request for path arrives; that request itself is relayed.
    void refuseOnceAsked(const QByteArray &path);
    // Listens on the same address again and forgets any pending refusal; false if the port is lost.
    bool acceptAgain();

private:
    void onRelayThread(const std::function<void()> &job);
    void relayPending();

    QThread thread;
    QObject *context = nullptr; // lives on thread; parent of the listener
    QTcpServer *listener = nullptr;
    quint16 port = 0;
    // Read and written on the relay thread only.
    quint16 shopPort = 0;
    QByteArray refusalTrigger;
};
