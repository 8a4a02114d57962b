#include "VideohubAddress.h"

#include <arpa/inet.h>
#include <charconv>

namespace {

bool ParseNumber(const std::string& text, int low, int high, int& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end && value >= low && value <= high;
}

bool ParseAddress(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool ParseVideohubListen(const std::string& text, VideohubListen& listen, std::string& error) {
    VideohubListen parsed;
    std::string port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        parsed.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        std::uint32_t ignored = 0;
        if (!ParseAddress(parsed.address, ignored)) {
            error = "expected [ADDRESS:]PORT with an IPv4 address, not '" + text + "'";
            return false;
        }
    }
    if (!ParseNumber(port, 1, 65535, parsed.port)) {
        error = "expected [ADDRESS:]PORT with a port from 1 to 65535, not '" + text + "'";
        return false;
    }
    listen = parsed;
    return true;
}

bool ParseVideohubAllow(const std::string& text, std::vector<VideohubNetwork>& networks,
                        std::string& error) {
    std::vector<VideohubNetwork> parsed;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = Trim(text.substr(from, comma - from));
        from = comma + 1;
        const std::size_t slash = item.find('/');
        VideohubNetwork network;
        int bits = 32;
        if (!ParseAddress(item.substr(0, slash), network.address) ||
            (slash != std::string::npos && !ParseNumber(item.substr(slash + 1), 0, 32, bits))) {
            error =
                "expected IPv4 networks as ADDRESS[/BITS], separated by commas, not '" + item + "'";
            return false;
        }
        network.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        network.address &= network.mask;
        parsed.push_back(network);
    }
    networks = parsed;
    return true;
}

bool VideohubIsLoopback(const std::string& address) {
    std::uint32_t value = 0;
    return ParseAddress(address, value) && (value >> 24) == 127;
}

bool VideohubAllowed(const std::vector<VideohubNetwork>& allow, const std::string& listenAddress,
                     std::uint32_t peer) {
    if (allow.empty())
        return !VideohubIsLoopback(listenAddress) || (peer >> 24) == 127;
    for (const VideohubNetwork& network : allow)
        if ((peer & network.mask) == network.address)
            return true;
    return false;
}
