// The two languages of every text: Chinese and English, chosen by one flag.
// Each text is written as Tr(chinese, english), in that order everywhere.
#pragma once

#include <string>

// Language flag: 0 Chinese, non-zero English. Set once at start-up, before any
// link opens; read each time a text is chosen.
extern int g_bEnglish;

// The text of the given language.
inline const char* Tr(bool english, const char* zh, const char* en) {
    return english ? en : zh;
}
inline std::string Tr(bool english, const std::string& zh, const std::string& en) {
    return english ? en : zh;
}

// The text of the language of g_bEnglish.
inline const char* Tr(const char* zh, const char* en) {
    return Tr(g_bEnglish != 0, zh, en);
}
inline std::string Tr(const std::string& zh, const std::string& en) {
    return Tr(g_bEnglish != 0, zh, en);
}
