#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shop::payments {

// Header fields of one HTTP message. Field names are case-insensitive, so lookups ignore case.
class HttpHeaders
{
public:
    void add(std::string name, std::string value);

    // The value of the first field of that name, or nothing.
    std::optional<std::string> find(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>> &fields() const { return entries; }

private:
    std::vector<std::pair<std::string, std::string>> entries;
};

} // namespace shop::payments
