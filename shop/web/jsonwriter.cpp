#include "jsonwriter.h"

namespace shop {

namespace {

    void appendQuoted(std::string &out, const std::string &value)
    {
        static const char hex[] = "0123456789abcdef";
        out += '"';
        for (char c : value) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xf];
                    out += hex[c & 0xf];
                } else {
                    out += c;
                }
            }
        }
        out += '"';
    }

} // namespace

JsonWriter::JsonWriter()
{
    out.reserve(512);
    out += '{';
}

void JsonWriter::key(const char *name)
{
    if (!first)
        out += ',';
    first = false;
    out += '"';
    out += name; // keys are our own literals
    out += "\":";
}

JsonWriter &JsonWriter::text(const char *name, const std::string &value)
{
    key(name);
    appendQuoted(out, value);
    return *this;
}

JsonWriter &JsonWriter::integer(const char *name, long long value)
{
    key(name);
    out += std::to_string(value);
    return *this;
}

JsonWriter &JsonWriter::boolean(const char *name, bool value)
{
    key(name);
    out += value ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::raw(const char *name, const std::string &value)
{
    key(name);
    out += value;
    return *this;
}

std::string JsonWriter::take()
{
    out += '}';
    return std::move(out);
}

std::string quoteJson(const std::string &value)
{
    std::string out;
    appendQuoted(out, value);
    return out;
}

} // namespace shop
