// One JSON object on one line, built field by field in the order given.
#pragma once

#include <string>

// The text as a JSON string body: quotes, backslashes and control characters
// escaped; bytes that are not valid UTF-8 become U+FFFD, so the line always
// parses.
std::string JsonEscape(const std::string& text);

class CJsonLine {
public:
    CJsonLine& Add(const std::string& key, const std::string& value);
    CJsonLine& Add(const std::string& key, const char* value);
    CJsonLine& Add(const std::string& key, int value);
    CJsonLine& Add(const std::string& key, bool value);
    std::string Str() const; // {"key":value,...}

private:
    void Key(const std::string& key);
    std::string m_body;
};
