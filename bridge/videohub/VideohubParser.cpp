#include "VideohubParser.h"

#include <charconv>
#include <string>

namespace {

struct BlockRow {
    VideohubBlock block;
    const char* header;
};
constexpr BlockRow kBlocks[] = {
    {VideohubBlock::Preamble, "PROTOCOL PREAMBLE"},
    {VideohubBlock::Device, "VIDEOHUB DEVICE"},
    {VideohubBlock::InputLabels, "INPUT LABELS"},
    {VideohubBlock::OutputLabels, "OUTPUT LABELS"},
    {VideohubBlock::Locks, "VIDEO OUTPUT LOCKS"},
    {VideohubBlock::Routing, "VIDEO OUTPUT ROUTING"},
};

// Plain decimal, no sign, no leading spaces: "0", "1", "12".
bool ParseIndex(const std::string& text, int& value) {
    if (text.empty() || text.size() > 6)
        return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && text[0] != '-' && text[0] != '+';
}

// "INDEX REST": false when there is no space or the index is no number.
bool SplitItem(const std::string& line, int& index, std::string& rest) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return false;
    rest = line.substr(space + 1);
    return ParseIndex(line.substr(0, space), index);
}

// Tabs are taken in labels; any other control byte is not text.
bool IsBinary(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
}

} // namespace

bool VideohubBlockOf(const std::string& header, VideohubBlock& block) {
    for (const BlockRow& row : kBlocks)
        if (header == row.header) {
            block = row.block;
            return true;
        }
    return false;
}

const char* VideohubHeader(VideohubBlock block) {
    for (const BlockRow& row : kBlocks)
        if (row.block == block)
            return row.header;
    return "";
}

CVideohubParser::CVideohubParser(int inputs, int outputs, VideohubLimits limits)
    : m_inputs(inputs), m_outputs(outputs), m_limits(limits) {}

void CVideohubParser::Feed(const char* data, std::size_t size, std::vector<VideohubRequest>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            EndLine(out);
            continue;
        }
        if (m_lineSpoiled)
            continue;
        if (IsBinary(c)) {
            m_lineSpoiled = true;
            m_spoiled = "binary bytes";
            m_line.clear();
            continue;
        }
        if (m_line.size() >= m_limits.line) {
            m_lineSpoiled = true;
            m_spoiled = "a line over " + std::to_string(m_limits.line) + " bytes";
            m_line.clear();
            continue;
        }
        m_line.push_back(static_cast<char>(c));
    }
}

void CVideohubParser::EndLine(std::vector<VideohubRequest>& out) {
    if (!m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    const bool spoiled = m_lineSpoiled;
    m_lineSpoiled = false;
    if (m_line.empty() && !spoiled) {
        // Empty lines between blocks are nothing; after a block, its end.
        if (!m_lines.empty() || !m_spoiled.empty())
            EndBlock(out);
        return;
    }
    if (m_spoiled.empty()) {
        m_blockBytes += m_line.size() + 1;
        if (m_blockBytes > m_limits.block) {
            m_spoiled = "a block over " + std::to_string(m_limits.block) + " bytes";
            m_lines.clear();
            m_blockBytes = 0; // nothing of it is held any more
        } else {
            m_lines.push_back(std::move(m_line));
        }
    }
    m_line.clear();
}

void CVideohubParser::EndBlock(std::vector<VideohubRequest>& out) {
    if (m_spoiled.empty()) {
        out.push_back(Interpret());
    } else {
        VideohubRequest nak;
        nak.why = m_spoiled;
        if (!m_lines.empty())
            nak.header = m_lines.front();
        out.push_back(std::move(nak));
    }
    m_lines.clear();
    m_blockBytes = 0;
    m_spoiled.clear();
}

VideohubRequest CVideohubParser::Interpret() const {
    VideohubRequest request;
    const std::string& first = m_lines.front();
    if (first.size() < 2 || first.back() != ':') {
        request.why = "no block header";
        return request;
    }
    request.header = first.substr(0, first.size() - 1);
    const bool empty = m_lines.size() == 1;
    if (request.header == "PING") {
        if (empty)
            request.kind = VideohubRequest::Kind::Ping;
        else
            request.why = "lines after PING:";
        return request;
    }
    VideohubBlock block{};
    if (!VideohubBlockOf(request.header, block)) {
        request.why = "unknown block";
        return request;
    }
    if (empty) {
        request.kind = VideohubRequest::Kind::Query;
        return request;
    }
    VideohubRequest::Kind kind{};
    int bound = 0;
    switch (block) {
    case VideohubBlock::Preamble:
    case VideohubBlock::Device:
        request.why = "a block the device only sends";
        return request;
    case VideohubBlock::InputLabels:
        kind = VideohubRequest::Kind::InputLabels;
        bound = m_inputs;
        break;
    case VideohubBlock::OutputLabels:
        kind = VideohubRequest::Kind::OutputLabels;
        bound = m_outputs;
        break;
    case VideohubBlock::Locks:
        kind = VideohubRequest::Kind::Locks;
        bound = m_outputs;
        break;
    case VideohubBlock::Routing:
        kind = VideohubRequest::Kind::Routing;
        bound = m_outputs;
        break;
    }
    // All lines or none: a half-applied block would leave the client
    // guessing what a NAK refused.
    for (std::size_t i = 1; i < m_lines.size(); ++i) {
        int index = 0;
        std::string value;
        if (!SplitItem(m_lines[i], index, value)) {
            request.why = "malformed line '" + m_lines[i] + "'";
            request.items.clear();
            return request;
        }
        bool ok = index < bound;
        if (kind == VideohubRequest::Kind::Routing) {
            int input = 0;
            ok = ok && ParseIndex(value, input) && input < m_inputs;
            if (ok)
                value = std::to_string(input); // "01" is input 1: pass it on as such
        } else if (kind == VideohubRequest::Kind::Locks) {
            ok = ok && (value == "O" || value == "U" || value == "F");
        } else {
            ok = ok && !value.empty();
        }
        if (!ok) {
            request.why = "out of range or bad value: '" + m_lines[i] + "'";
            request.items.clear();
            return request;
        }
        request.items.emplace_back(index, std::move(value));
    }
    request.kind = kind;
    return request;
}
