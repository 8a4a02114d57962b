// The request side of the Videohub text protocol: bytes from one client in,
// whole requests out. A block is a header line ending in ':', its lines, and
// an empty line. Every block becomes exactly one request, so the server
// answers each with one ACK or NAK. Nothing here knows sockets or the
// switcher; the sizes bound what one client can make us hold.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct VideohubLimits {
    std::size_t line = 4096;   // a longer line spoils its block
    std::size_t block = 65536; // so does a longer block
};

struct VideohubRequest {
    enum class Kind {
        Nak,          // malformed, unknown, out of range, too long, binary bytes
        Ping,         // PING:
        Query,        // a known block sent empty: the current one is wanted
        Routing,      // VIDEO OUTPUT ROUTING: output input
        InputLabels,  // INPUT LABELS: index label
        OutputLabels, // OUTPUT LABELS: index label
        Locks,        // VIDEO OUTPUT LOCKS: output O|U|F
    };
    Kind kind = Kind::Nak;
    std::string header; // without the ':'
    std::vector<std::pair<int, std::string>>
        items;       // index, value (input number as text, label, lock letter)
    std::string why; // Nak: for the log
};

// Blocks the server answers with a copy when sent empty.
enum class VideohubBlock { Preamble, Device, InputLabels, OutputLabels, Locks, Routing };
bool VideohubBlockOf(const std::string& header, VideohubBlock& block);
const char* VideohubHeader(VideohubBlock block);

class CVideohubParser {
public:
    CVideohubParser(int inputs, int outputs, VideohubLimits limits = {});

    // Appends the requests completed by these bytes.
    void Feed(const char* data, std::size_t size, std::vector<VideohubRequest>& out);
    // Bytes held for the request not yet complete.
    std::size_t Held() const { return m_line.size() + m_blockBytes; }

private:
    void EndLine(std::vector<VideohubRequest>& out);
    void EndBlock(std::vector<VideohubRequest>& out);
    VideohubRequest Interpret() const;

    int m_inputs;
    int m_outputs;
    VideohubLimits m_limits;
    std::string m_line;
    bool m_lineSpoiled = false; // too long or binary: kept out of m_line
    std::vector<std::string> m_lines;
    std::size_t m_blockBytes = 0;
    std::string m_spoiled; // why the open block will be refused; empty: fine
};
