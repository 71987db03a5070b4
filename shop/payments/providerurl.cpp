#include "providerurl.h"

#include <curl/curl.h>

#include <memory>

namespace shop::payments {

namespace {

    struct UrlFree
    {
        void operator()(CURLU *url) const { curl_url_cleanup(url); }
    };

    std::optional<std::string> part(CURLU *url, CURLUPart which, unsigned flags = 0)
    {
        char *text = nullptr;
        if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text)
            return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    }

    // Dotted decimal with four parts, the first 127. Other spellings of an address count as not loopback.
    bool loopbackIpv4(const std::string &host)
    {
        int parts = 0;
        int first = -1;
        std::size_t i = 0;
        while (i < host.size()) {
            std::size_t digits = 0;
            int value = 0;
            while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 4) {
                value = value * 10 + (host[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 0 || digits > 3 || value > 255)
                return false;
            if (parts == 0)
                first = value;
            ++parts;
            if (i == host.size())
                break;
            if (host[i] != '.' || parts == 4)
                return false;
            ++i;
            if (i == host.size())
                return false;
        }
        return parts == 4 && first == 127;
    }

} // namespace

std::optional<ProviderUrl> ProviderUrl::parse(const std::string &text)
{
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    ProviderUrl parsed;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
        return std::nullopt;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD))
        return std::nullopt;
    parsed.scheme = *scheme;
    parsed.hostName = *host;
    for (char &c : parsed.hostName) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    parsed.pathText = part(url.get(), CURLUPART_PATH).value_or("/");
    parsed.queryOrFragment = part(url.get(), CURLUPART_QUERY).has_value() || part(url.get(), CURLUPART_FRAGMENT)
        || text.find('?') != std::string::npos || text.find('#') != std::string::npos;
    return parsed;
}

bool ProviderUrl::loopback() const { return hostName == "localhost" || hostName == "[::1]" || loopbackIpv4(hostName); }

} // namespace shop::payments
