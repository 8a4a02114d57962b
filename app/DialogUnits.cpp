#include "DialogUnits.h"

#include "controls/DialogFace.h"

#include <QFontMetrics>

#include <cstdint>

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogBaseUnits{(width / 26 + 1) / 2, metrics.ascent() + metrics.descent()};
}

int MulDiv(int a, int b, int c) {
    if (c == 0)
        return -1;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const std::int64_t half = (c < 0 ? -c : c) / 2;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (c < 0 ? -c : c);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

QRect MapDialogRect(const QRect& units, const DialogBaseUnits& base) {
    const int left = MulDiv(units.x(), base.cx, 4);
    const int top = MulDiv(units.y(), base.cy, 8);
    const int right = MulDiv(units.x() + units.width(), base.cx, 4);
    const int bottom = MulDiv(units.y() + units.height(), base.cy, 8);
    return QRect(left, top, right - left, bottom - top);
}

QSize MapDialogSize(const QSize& units, const DialogBaseUnits& base) {
    return QSize(MulDiv(units.width(), base.cx, 4), MulDiv(units.height(), base.cy, 8));
}

QFont DialogFont() {
    return DialogFaceFont();
}
