#include "loopbackserver.h"

#include <httplib.h>

#include <chrono>

LoopbackServer::LoopbackServer()
    : server(std::make_unique<httplib::Server>())
{
}

LoopbackServer::LoopbackServer(const std::string &certificateFile, const std::string &keyFile)
    : server(std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str()))
    , tls(true)
{
}

LoopbackServer::~LoopbackServer()
{
    if (worker.joinable()) {
        server->stop();
        worker.join();
    }
}

void LoopbackServer::start()
{
    boundPort = server->bind_to_any_port("127.0.0.1");
    // The socket listens from the bind on, so early connections wait in the backlog.
    worker = std::thread([this] { server->listen_after_bind(); });
    // stop() reaches only a server whose accept loop runs.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::base() const
{
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(boundPort);
}

std::map<std::string, std::string> LoopbackServer::formFields(const std::string &text)
{
    auto decode = [](const std::string &part) {
        std::string out;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (part[i] == '+') {
                out += ' ';
            } else if (part[i] == '%' && i + 2 < part.size()) {
                out += char(std::stoi(part.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += part[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        if (!pair.empty())
            fields[decode(pair.substr(0, equals))] = equals == std::string::npos ? "" : decode(pair.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}
