#pragma once

#include "serversettings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace shop {

class Catalogue;
class Store;

// The shop's HTTP side: the client's JSON endpoints, the pictures and the pay page.
class ShopServer
{
public:
    // The catalogue is bound to the shop's address on bind(); the store must outlive the server.
    // Throws std::runtime_error naming the file if a TLS file cannot be read, or if only one is given.
    ShopServer(Catalogue catalogue, Store &store, ServerSettings settings);
    ~ShopServer(); // stops and waits for the worker threads
    ShopServer(const ShopServer &) = delete;
    ShopServer &operator=(const ShopServer &) = delete;

    // Binds the listening socket and starts serving; returns the port. Throws std::runtime_error if
    // it cannot, naming the TLS files when the TLS library refuses them.
    int bind();
    // The address answers are built on, "http://host:port" (https with TLS), no trailing slash.
    std::string baseUrl() const;
    // Serves until stop(); bind() first.
    void run();
    // run() on a thread of the server's own, for tests.
    void start();
    // Safe from any thread; run() returns soon after.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

// Gives each key-selling version the catalogue's demo keys, once, on a database that has
// never held keys. Returns how many keys were added.
int seedDemoKeys(const Catalogue &catalogue, Store &store, std::int64_t now);

} // namespace shop
