// One HTTP request as the web server read it and the reply it writes back:
// what the routes need, without the HTTP library's types.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct WebRequest {
    std::string method; // "GET", "POST", ...
    std::string target; // "/api/v1/health"
    std::string body;
    std::string authorization;
    std::string cookie;
    std::string origin; // empty: none sent
    std::string host;
    std::string peer; // the client's address
};

struct WebReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMs = 0; // written this late (a failed login is slowed)
};
