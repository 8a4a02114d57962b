#include "LinkEnvironment.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The whole text as a plain decimal number, nothing else around it.
template <typename T> bool ParseWhole(const char* text, T& value) {
    const char* end = text + std::strlen(text);
    if (text == end || *text == '+' || *text == '-')
        return false;
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end;
}

} // namespace

bool ParseLinkEnvironment(const char* timeScale, const char* netPort, LinkEnvironment& env,
                          std::string& error) {
    if (timeScale != nullptr) {
        double scale = 0;
        if (!ParseWhole(timeScale, scale) || !std::isfinite(scale) || scale <= 0 || scale > 1) {
            error = "KX507_TIME_SCALE must be a number above 0, at most 1";
            return false;
        }
        env.timeScale = scale;
    }
    if (netPort != nullptr) {
        long port = 0;
        if (!ParseWhole(netPort, port) || port < 1 || port > 65535) {
            error = "KX507_NET_PORT must be a port number from 1 to 65535";
            return false;
        }
        env.netPort = static_cast<int>(port);
    }
    return true;
}
