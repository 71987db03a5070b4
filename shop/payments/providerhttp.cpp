#include "providerhttp.h"

#include "providerurl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace shop::payments {

namespace {

    std::once_flag curlStarted;

    struct EasyFree
    {
        void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
    };
    struct MultiFree
    {
        void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
    };
    struct ListFree
    {
        void operator()(curl_slist *list) const { curl_slist_free_all(list); }
    };

    struct Reception
    {
        std::string body;
        HttpHeaders headers;
        bool tooLarge = false;
    };

    size_t receiveBody(char *data, size_t size, size_t count, void *user)
    {
        auto *reception = static_cast<Reception *>(user);
        const size_t bytes = size * count;
        if (reception->body.size() + bytes > ProviderHttp::mostBodyBytes) {
            reception->tooLarge = true;
            return 0; // makes curl stop with CURLE_WRITE_ERROR
        }
        reception->body.append(data, bytes);
        return bytes;
    }

    std::string trimmed(std::string text)
    {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            return {};
        const auto last = text.find_last_not_of(" \t\r\n");
        return text.substr(first, last - first + 1);
    }

    size_t receiveHeader(char *data, size_t size, size_t count, void *user)
    {
        auto *reception = static_cast<Reception *>(user);
        const size_t bytes = size * count;
        const std::string line(data, bytes);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (after "100 Continue") starts the final answer's fields afresh.
            reception->headers = HttpHeaders();
            return bytes;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos && colon > 0)
            reception->headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        return bytes;
    }

    // curl_easy_perform, but given up within a tenth of a second of stopped turning true.
    CURLcode performUntilStopped(CURL *easy, const std::atomic<bool> &stopped)
    {
        std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
        if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        for (bool done = false; !done && !stopped.load();) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            while (const CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (!done && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        curl_multi_remove_handle(multi.get(), easy);
        return result;
    }

} // namespace

ProviderHttp::ProviderHttp(std::chrono::milliseconds timeout, std::string caFile)
    : timeout(timeout)
    , caFile(std::move(caFile))
{
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ProviderHttp::stopCalls() const { stopped = true; }

HttpResponse ProviderHttp::send(const HttpRequest &request) const
{
    HttpResponse response;
    if (stopped) {
        response.error = "the shop is stopping";
        return response;
    }
    const auto url = ProviderUrl::parse(request.url);
    if (!url) {
        response.error = "not an http(s) URL: " + request.url;
        return response;
    }
    if (!url->acceptable()) {
        response.error = "refused plain http to a host that is not loopback: " + url->host();
        return response;
    }
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) {
        response.error = "libcurl could not start a transfer";
        return response;
    }
    CURL *easy = curl.get();
    Reception reception;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // Threads and alarms do not mix: the timeout must not rely on signals.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reception);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reception);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    std::unique_ptr<curl_slist, ListFree> headers;
    auto appendHeader = [&headers](const std::string &line) {
        curl_slist *longer = curl_slist_append(headers.get(), line.c_str());
        if (longer) {
            (void)headers.release();
            headers.reset(longer);
        }
    };
    for (const auto &[name, value] : request.headers)
        appendHeader(name + ": " + value);
    // The body goes at once: waiting for "100 Continue" only adds a round trip.
    appendHeader("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result = performUntilStopped(easy, stopped);
    if (result != CURLE_OK) {
        response.error = stopped ? std::string("the shop is stopping")
            : reception.tooLarge
            ? std::string("answer larger than the limit")
            : std::string(curl_easy_strerror(result)) + (errorText[0] ? std::string(": ") + errorText : std::string());
        return response;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.ok = true;
    response.headers = std::move(reception.headers);
    response.body = std::move(reception.body);
    return response;
}

} // namespace shop::payments
