// Where a Videohub server listens and whom it lets in: "[ADDRESS:]PORT" and
// allow-lists of IPv4 networks ("CIDR,CIDR,..."). Pure text and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VideohubListen {
    std::string address = "127.0.0.1";
    int port = 0; // 0: no server
};

// Host byte order.
struct VideohubNetwork {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
};

// "9990" or "ADDRESS:9990" (IPv4); false with error set otherwise.
bool ParseVideohubListen(const std::string& text, VideohubListen& listen, std::string& error);
// "127.0.0.0/8,192.0.2.7" (a plain address is a /32); false with error set.
bool ParseVideohubAllow(const std::string& text, std::vector<VideohubNetwork>& networks,
                        std::string& error);
// Whether a server on listenAddress takes a client from peer (host order).
// An empty allow-list is the default: loopback clients only while the server
// listens on a loopback address, any client once the operator chose another.
bool VideohubAllowed(const std::vector<VideohubNetwork>& allow, const std::string& listenAddress,
                     std::uint32_t peer);
bool VideohubIsLoopback(const std::string& address);
