#pragma once

#include <map>
#include <string>

// Text as it travels on the web: forms, URLs, HTML and UTF-8.
namespace paysim {

// %XX and, in forms, '+' for a space; a malformed escape stays as it is.
std::string percentDecode(const std::string &text, bool plusIsSpace);
// Everything but RFC 3986's unreserved characters is escaped.
std::string percentEncode(const std::string &text);

// name=value&... into a map; the first of repeated names wins. Empty names are skipped.
void parseForm(const std::string &text, std::map<std::string, std::string> &into);
std::string formEncode(const std::map<std::string, std::string> &fields);

std::string htmlEscape(const std::string &text);

// Code points in text, or -1 if it is not UTF-8.
long utf8Length(const std::string &text);
// WeChat Pay takes only characters of one to three bytes.
bool hasFourByteUtf8(const std::string &text);

} // namespace paysim
