#include "timetext.h"

#include <ctime>
#include <regex>

namespace paysim {

namespace {

    constexpr std::int64_t beijingOffset = 8 * 3600;

    std::string format(std::int64_t seconds, const char *pattern)
    {
        const std::time_t shifted = std::time_t(seconds + beijingOffset);
        std::tm parts {};
        gmtime_r(&shifted, &parts);
        char text[64];
        std::strftime(text, sizeof text, pattern, &parts);
        return text;
    }

    // Seconds since the epoch of a UTC calendar time; false if any part is out of range (a 31st
    // of February, an hour 24).
    bool calendarSeconds(int year, int month, int day, int hour, int minute, int second, std::int64_t &seconds)
    {
        if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
            return false;
        std::tm parts {};
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        const std::time_t result = timegm(&parts);
        // timegm carries days past the month's end into the next: such a date is no date.
        if (parts.tm_mday != day || parts.tm_mon != month - 1)
            return false;
        seconds = std::int64_t(result);
        return true;
    }

    int number(const std::string &text) { return std::stoi(text); }

} // namespace

std::int64_t nowSeconds() { return std::int64_t(std::time(nullptr)); }

std::string beijingTime(std::int64_t seconds) { return format(seconds, "%Y-%m-%d %H:%M:%S"); }

bool parseBeijingTime(const std::string &text, std::int64_t &seconds)
{
    static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern))
        return false;
    std::int64_t utc = 0;
    if (!calendarSeconds(number(match[1]), number(match[2]), number(match[3]), number(match[4]), number(match[5]),
            number(match[6]), utc))
        return false;
    seconds = utc - beijingOffset;
    return true;
}

std::string rfc3339(std::int64_t seconds) { return format(seconds, "%Y-%m-%dT%H:%M:%S+08:00"); }

bool parseRfc3339(const std::string &text, std::int64_t &seconds)
{
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern))
        return false;
    std::int64_t utc = 0;
    if (!calendarSeconds(number(match[1]), number(match[2]), number(match[3]), number(match[4]), number(match[5]),
            number(match[6]), utc))
        return false;
    if (!match[8].matched) {
        const int hours = number(match[10]);
        const int minutes = number(match[11]);
        if (hours > 23 || minutes > 59)
            return false;
        const std::int64_t offset = hours * 3600 + minutes * 60;
        utc -= match[9] == "+" ? offset : -offset;
    }
    seconds = utc;
    return true;
}

std::string beijingDate(std::int64_t seconds) { return format(seconds, "%Y%m%d"); }

std::int64_t nextBeijingMidnight(std::int64_t seconds)
{
    const std::int64_t local = seconds + beijingOffset;
    return (local / 86400 + 1) * 86400 - beijingOffset;
}

} // namespace paysim
