#pragma once

#include <optional>
#include <string>

namespace shop::payments {

// An absolute http:// or https:// address, split far enough to judge where it leads.
class ProviderUrl
{
public:
    // Nothing unless the text is an http or https URL with a host and without user or password.
    static std::optional<ProviderUrl> parse(const std::string &text);

    bool https() const { return scheme == "https"; }

    // 127.0.0.0/8, [::1] or localhost: this machine.
    bool loopback() const;

    // Payment messages travel in clear text only on this machine: https anywhere, http on loopback alone.
    bool acceptable() const { return https() || loopback(); }

    bool hasQueryOrFragment() const { return queryOrFragment; }

    const std::string &host() const { return hostName; }

    // The path as written, "/" when the URL has none.
    const std::string &path() const { return pathText; }

private:
    std::string scheme;
    std::string hostName;
    std::string pathText;
    bool queryOrFragment = false;
};

} // namespace shop::payments
