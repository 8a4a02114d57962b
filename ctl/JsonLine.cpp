#include "JsonLine.h"

#include <cstdint>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b = byte(i);
    std::size_t n = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1Fu;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0Fu;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return n;
}

} // namespace

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c >= 0x80) {
                const std::size_t n = Utf8Length(text, i);
                if (n == 0) {
                    out += "\\ufffd";
                    ++i;
                    continue;
                }
                out.append(text, i, n);
                i += n;
                continue;
            } else {
                out += static_cast<char>(c);
            }
            break;
        }
        ++i;
    }
    return out;
}

void CJsonLine::Key(const std::string& key) {
    if (!m_body.empty())
        m_body += ',';
    m_body += '"';
    m_body += JsonEscape(key);
    m_body += "\":";
}

CJsonLine& CJsonLine::Add(const std::string& key, const std::string& value) {
    Key(key);
    m_body += '"';
    m_body += JsonEscape(value);
    m_body += '"';
    return *this;
}

CJsonLine& CJsonLine::Add(const std::string& key, const char* value) {
    return Add(key, std::string(value ? value : ""));
}

CJsonLine& CJsonLine::Add(const std::string& key, int value) {
    Key(key);
    m_body += std::to_string(value);
    return *this;
}

CJsonLine& CJsonLine::Add(const std::string& key, bool value) {
    Key(key);
    m_body += value ? "true" : "false";
    return *this;
}

std::string CJsonLine::Str() const {
    return "{" + m_body + "}";
}
