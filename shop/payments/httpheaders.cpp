#include "httpheaders.h"

namespace shop::payments {

namespace {

    bool sameName(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }

} // namespace

void HttpHeaders::add(std::string name, std::string value) { entries.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> HttpHeaders::find(std::string_view name) const
{
    for (const auto &[fieldName, value] : entries) {
        if (sameName(fieldName, name))
            return value;
    }
    return std::nullopt;
}

} // namespace shop::payments
