// A plain TCP client for the web server's tests: writes a request as given
// and reads the answer, so that the tests can send what no library would
// (oversized or unfinished requests, forged headers) and see the raw reply.
#pragma once

#include <chrono>
#include <map>
#include <string>

struct ProbeReply {
    int status = 0;                             // 0: no reply (closed or timed out)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class CHttpProbe {
public:
    CHttpProbe(std::string address, int port) : m_address(std::move(address)), m_port(port) {}
    ~CHttpProbe();
    CHttpProbe(const CHttpProbe&) = delete;
    CHttpProbe& operator=(const CHttpProbe&) = delete;

    bool Connect();
    bool Send(const std::string& bytes);
    // Reads until the connection closes or `bound` passes.
    std::string ReadAll(std::chrono::milliseconds bound);
    // Reads until `count` more bytes arrived, or the bound; what came.
    std::string ReadSome(std::size_t count, std::chrono::milliseconds bound);
    // True once the server closed the connection (within the bound).
    bool WaitClosed(std::chrono::milliseconds bound);
    void Close();

    // One request with Connection: close; headers: "Name: value\r\n" lines.
    ProbeReply Request(const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "");

    std::string HostHeader() const { return m_address + ":" + std::to_string(m_port); }

private:
    std::string m_address;
    int m_port;
    int m_fd = -1;
};

ProbeReply ParseReply(const std::string& raw);
