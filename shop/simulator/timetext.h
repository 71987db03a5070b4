#pragma once

#include <cstdint>
#include <string>

// Times as the providers write them: both count in Beijing time (UTC+8) whatever this machine's zone.
namespace paysim {

std::int64_t nowSeconds();

// "yyyy-MM-dd HH:mm:ss" in Beijing time (Alipay).
std::string beijingTime(std::int64_t seconds);
// false unless text is exactly that form and a real date.
bool parseBeijingTime(const std::string &text, std::int64_t &seconds);

// RFC 3339 with "+08:00" (WeChat Pay).
std::string rfc3339(std::int64_t seconds);
// Any RFC 3339 date-time: fractions and other offsets or "Z" too.
bool parseRfc3339(const std::string &text, std::int64_t &seconds);

// "yyyyMMdd" in Beijing time, for trade numbers.
std::string beijingDate(std::int64_t seconds);
// The first second of the next Beijing day.
std::int64_t nextBeijingMidnight(std::int64_t seconds);

} // namespace paysim
