#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// A provider stand-in on 127.0.0.1, on a port of its own: an httplib server whose routes the test sets before
// start(), running in a thread of its own until it is destroyed. With a certificate and key it speaks https.
class LoopbackServer
{
public:
    LoopbackServer();
    LoopbackServer(const std::string &certificateFile, const std::string &keyFile);
    ~LoopbackServer();

    httplib::Server &routes() { return *server; }
    void start();
    int port() const { return boundPort; }
    // "http://127.0.0.1:PORT", or https.
    std::string base() const;

    // The fields of a query string or form body, as a provider reads them ('+' is a space).
    static std::map<std::string, std::string> formFields(const std::string &text);

private:
    std::unique_ptr<httplib::Server> server;
    std::thread worker;
    int boundPort = -1;
    bool tls = false;
};
