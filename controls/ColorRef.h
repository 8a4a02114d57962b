// Colours are kept as the program's 0x00BBGGRR values and turned into QColor
// only where they are painted.
#pragma once

#include "platform/Win32Types.h"

#include <QColor>

inline constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) {
    return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16);
}

inline constexpr unsigned GetRValue(COLORREF c) {
    return c & 0xFFu;
}
inline constexpr unsigned GetGValue(COLORREF c) {
    return (c >> 8) & 0xFFu;
}
inline constexpr unsigned GetBValue(COLORREF c) {
    return (c >> 16) & 0xFFu;
}

inline QColor ColorFromRef(COLORREF c) {
    return QColor(int(GetRValue(c)), int(GetGValue(c)), int(GetBValue(c)));
}

inline COLORREF RefFromColor(const QColor& c) {
    return RGB(unsigned(c.red()), unsigned(c.green()), unsigned(c.blue()));
}
