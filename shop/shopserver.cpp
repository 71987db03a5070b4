#include "shopserver.h"

#include "catalogue.h"
#include "httpserver.h"
#include "shoproutes.h"
#include "store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace shop {

namespace {

    std::string tlsFile(const std::string &path, const char *what)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in || text.str().empty())
            throw std::runtime_error(std::string("cannot read the TLS ") + what + " " + path);
        return text.str();
    }

    HttpSettings transportOf(const ServerSettings &settings)
    {
        if (settings.tlsCertificateFile.empty() != settings.tlsKeyFile.empty())
            throw std::runtime_error("HTTPS needs both a certificate and a key file");
        HttpSettings http;
        if (!settings.tlsCertificateFile.empty()) {
            http.tlsCertificate = tlsFile(settings.tlsCertificateFile, "certificate");
            http.tlsKey = tlsFile(settings.tlsKeyFile, "key");
        }
        http.host = settings.host;
        http.port = settings.port;
        http.threads = settings.threads;
        http.connectionLimit = settings.connectionLimit;
        http.connectionsPerAddress = settings.connectionsPerAddress;
        http.memoryPerConnection = settings.memoryPerConnection;
        http.requestTimeoutSeconds = settings.requestTimeoutSeconds;
        return http;
    }

} // namespace

class ShopServer::Impl
{
public:
    Impl(Catalogue catalogue, Store &store, ServerSettings settings)
        : hostInUrl(settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host)
        , scheme(settings.tlsCertificateFile.empty() ? "http://" : "https://")
        , host(settings.host)
        , publicBase(settings.publicBase)
        , tlsFiles(settings.tlsCertificateFile + " and key " + settings.tlsKeyFile)
        , tidyIntervalMs(std::max(1, settings.tidyIntervalMs))
        , routes(std::move(catalogue), store, settings)
        , http(transportOf(settings),
              [this](const HttpRequest &request, HttpResponse &response) { routes.handle(request, response); })
    {
    }

    int bind()
    {
        const int port = http.bind();
        // The routes know their address before the first request can reach them.
        routes.bind(publicBase.empty() ? scheme + hostInUrl + ":" + std::to_string(port) : publicBase, host, port);
        try {
            http.start();
        } catch (const TlsRefused &e) {
            throw std::runtime_error("cannot serve HTTPS with certificate " + tlsFiles + ": " + e.what());
        }
        return port;
    }

    const std::string hostInUrl;
    const std::string scheme;
    const std::string host;
    const std::string publicBase;
    const std::string tlsFiles;
    const int tidyIntervalMs;
    ShopRoutes routes;
    HttpServer http;
    std::thread runner;
    std::thread tidier;
    std::mutex tidyLock;
    std::condition_variable tidyWake;
    bool stopping = false;

    void startTidying()
    {
        tidier = std::thread([this] {
            std::unique_lock<std::mutex> guard(tidyLock);
            while (!tidyWake.wait_for(guard, std::chrono::milliseconds(tidyIntervalMs), [this] { return stopping; })) {
                guard.unlock();
                try {
                    routes.tidy();
                } catch (const std::exception &e) {
                    std::clog << "tidying the orders failed: " << e.what() << std::endl;
                }
                guard.lock();
            }
        });
    }

    void stopTidying()
    {
        {
            std::lock_guard<std::mutex> guard(tidyLock);
            stopping = true;
        }
        tidyWake.notify_all();
        if (tidier.joinable())
            tidier.join();
    }
};

ShopServer::ShopServer(Catalogue catalogue, Store &store, ServerSettings settings)
    : impl(std::make_unique<Impl>(std::move(catalogue), store, std::move(settings)))
{
}

ShopServer::~ShopServer()
{
    stop();
    if (impl->runner.joinable())
        impl->runner.join();
    impl->stopTidying();
}

int ShopServer::bind()
{
    const int port = impl->bind();
    if (!impl->tidier.joinable())
        impl->startTidying();
    return port;
}

std::string ShopServer::baseUrl() const { return impl->routes.base(); }

void ShopServer::run() { impl->http.run(); }

void ShopServer::start()
{
    impl->runner = std::thread([this] {
        try {
            impl->http.run();
        } catch (const std::exception &e) {
            // Nothing to hand it to on this thread; requests then simply get no answer.
            std::clog << "the shop stopped: " << e.what() << std::endl;
        }
    });
}

void ShopServer::stop()
{
    impl->routes.stopProviderCalls();
    impl->http.stop();
}

int seedDemoKeys(const Catalogue &catalogue, Store &store, std::int64_t now)
{
    if (catalogue.demoKeysPerVersion() <= 0)
        return 0;
    // Marked as demo keys so that nobody mistakes them for the real thing.
    const char *const letters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::map<std::string, std::vector<std::string>> keys;
    int count = 0;
    for (const auto &version : catalogue.versions()) {
        if (!version.cardKeys)
            continue;
        for (int i = 0; i < catalogue.demoKeysPerVersion(); ++i, ++count)
            keys[version.id].push_back(
                "DEMO-" + randomText(letters, 4) + "-" + randomText(letters, 4) + "-" + randomText(letters, 4));
    }
    return store.seedKeysOnce(keys, now) ? count : 0;
}

} // namespace shop
