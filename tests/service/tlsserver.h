#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

// A canned HTTPS server on 127.0.0.1 for tests, serving the certificate and key it is given: each
// path answers what the test set, anything else 404, and every request that got through the
// handshake is recorded (path and query, in arrival order).
class TlsServer
{
public:
    TlsServer(const QString &certificate, const QString &key);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    // False when the certificate or key could not be loaded.
    bool isValid() const { return boundPort > 0; }
    int port() const { return boundPort; }
    QString baseUrl() const; // "https://127.0.0.1:PORT"

    void setAnswer(const std::string &path, const std::string &body,
                   const std::string &contentType = "application/json");
    // The discovery document naming base as the shop's address.
    void serveDiscovery(const QString &base);

    QStringList requests() const;

private:
    std::unique_ptr<httplib::SSLServer> server;
    std::thread worker;
    int boundPort = 0;
    mutable std::mutex lock;
    std::map<std::string, std::pair<std::string, std::string>> answers;
    QStringList received;
};
