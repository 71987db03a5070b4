#include "serversettings.h"

#include <chrono>

namespace shop {

std::int64_t systemMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonicMilliseconds()
{
    using namespace std::chrono;
    static const std::int64_t wallAtStart = systemMilliseconds();
    static const steady_clock::time_point steadyAtStart = steady_clock::now();
    return wallAtStart + duration_cast<milliseconds>(steady_clock::now() - steadyAtStart).count();
}

} // namespace shop
