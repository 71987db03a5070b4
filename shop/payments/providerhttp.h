#pragma once

#include "httpheaders.h"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace shop::payments {

struct HttpRequest
{
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse
{
    bool ok = false; // an answer arrived; false on a refused URL, a network failure or the timeout
    std::string error; // why not, for the debug log
    long status = 0;
    HttpHeaders headers;
    std::string body;
};

// Calls to the payment providers over libcurl. https is always verified (peer and host name); plain http goes
// to loopback addresses only, where tests play the providers. Each call is bounded by the total timeout, so a
// provider that accepts and never answers costs one timeout and no more. Redirects are not followed. Safe to
// call from several threads at once.
class ProviderHttp
{
public:
    static constexpr std::chrono::milliseconds defaultTimeout { 5000 };
    // Larger answers are cut off and the call fails: no provider answer comes near it.
    static constexpr std::size_t mostBodyBytes = 1 << 20;

    // caFile empty trusts the system's authorities; tests name their own.
    explicit ProviderHttp(std::chrono::milliseconds timeout = defaultTimeout, std::string caFile = {});

    HttpResponse send(const HttpRequest &request) const;

    // Ends every call in flight within a tenth of a second and fails every later one at once, so that a
    // stopping shop does not wait out a slow provider. For good: nothing starts the calls again.
    void stopCalls() const;

private:
    const std::chrono::milliseconds timeout;
    const std::string caFile;
    // Stopping changes no answer, only how soon a call gives up; like a lock, it is not part of the value.
    mutable std::atomic<bool> stopped { false };
};

} // namespace shop::payments
