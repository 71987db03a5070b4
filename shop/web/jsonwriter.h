#pragma once

#include <string>

namespace shop {

// Writes one flat JSON object straight into a string. The answers that clients poll are built
// this way: building them as documents cost more than the database query behind them.
class JsonWriter
{
public:
    JsonWriter();

    JsonWriter &text(const char *key, const std::string &value);
    JsonWriter &integer(const char *key, long long value);
    JsonWriter &boolean(const char *key, bool value);
    // value must already be JSON.
    JsonWriter &raw(const char *key, const std::string &value);

    // The finished object; the writer is spent afterwards.
    std::string take();

private:
    void key(const char *name);

    std::string out;
    bool first = true;
};

// value as a JSON string, quotes included.
std::string quoteJson(const std::string &value);

} // namespace shop
