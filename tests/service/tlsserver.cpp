#include "tlsserver.h"

#include <httplib.h>

#include <chrono>

TlsServer::TlsServer(const QString &certificate, const QString &key)
    : server(std::make_unique<httplib::SSLServer>(certificate.toLocal8Bit().constData(), key.toLocal8Bit().constData()))
{
    if (!server->is_valid())
        return;
    server->Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> guard(lock);
        received << QString::fromStdString(req.target);
        const auto it = answers.find(req.path);
        if (it == answers.end()) {
            res.status = 404;
            res.set_content("{\"error\":\"not scripted\"}", "application/json");
            return;
        }
        res.set_content(it->second.first, it->second.second.c_str());
    });
    boundPort = server->bind_to_any_port("127.0.0.1");
    worker = std::thread([this] { server->listen_after_bind(); });
    // stop() only reaches a server that already runs its accept loop.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer()
{
    if (worker.joinable()) {
        server->stop();
        worker.join();
    }
}

QString TlsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(boundPort);
}

void TlsServer::setAnswer(const std::string &path, const std::string &body, const std::string &contentType)
{
    std::lock_guard<std::mutex> guard(lock);
    answers[path] = {body, contentType};
}

void TlsServer::serveDiscovery(const QString &base)
{
    setAnswer("/exe/domain2025.json", "{\"exe\":\"" + base.toStdString() + "\"}");
}

QStringList TlsServer::requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}
