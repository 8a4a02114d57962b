// A font description filled from height (tenths of a point), weight, italic
// flag and face name, with fixed precision and quality settings, and the
// point-size font made from it (in pixels at 96 logical dots per inch, in the
// face that stands for the name).
#pragma once

#include "DialogFace.h"

#include <QFont>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

struct LOGFONT {
    std::int32_t lfHeight;
    std::int32_t lfWidth;
    std::int32_t lfEscapement;
    std::int32_t lfOrientation;
    std::int32_t lfWeight;
    std::uint8_t lfItalic;
    std::uint8_t lfUnderline;
    std::uint8_t lfStrikeOut;
    std::uint8_t lfCharSet;
    std::uint8_t lfOutPrecision;
    std::uint8_t lfClipPrecision;
    std::uint8_t lfQuality;
    std::uint8_t lfPitchAndFamily;
    char lfFaceName[32];
};

inline constexpr std::uint8_t OUT_STROKE_PRECIS = 3;
inline constexpr std::uint8_t CLIP_STROKE_PRECIS = 2;
inline constexpr std::uint8_t PROOF_QUALITY = 2;
inline constexpr int FW_NORMAL = 400;

struct CSxLogFont : LOGFONT {
    // A face name of 32 bytes or more does not fit the field: it is cut to 31
    // bytes rather than written past the end.
    CSxLogFont(int height, int weight, std::uint8_t italic, const char* faceName) : LOGFONT{} {
        lfHeight = height;
        lfWeight = weight;
        lfItalic = italic;
        if (faceName != nullptr) {
            std::size_t n = 0;
            while (n < sizeof lfFaceName - 1 && faceName[n] != '\0')
                ++n;
            std::memcpy(lfFaceName, faceName, n);
            lfFaceName[n] = '\0';
        }
        lfOutPrecision = OUT_STROKE_PRECIS;
        lfClipPrecision = CLIP_STROKE_PRECIS;
        lfQuality = PROOF_QUALITY;
        lfPitchAndFamily = 0;
    }
};

// The font of a description whose height is in tenths of a point.
inline QFont CreatePointFontIndirect(const LOGFONT& lf) {
    QFont font = TemplateFont(QString::fromLocal8Bit(lf.lfFaceName),
                              PixelsOfTenthsOfPoint(lf.lfHeight > 0 ? lf.lfHeight : 100));
    // Qt's weights use the same 100..900 scale; 0 means the normal weight.
    font.setWeight(lf.lfWeight > 0 ? QFont::Weight(std::clamp(lf.lfWeight, 1, 1000))
                                   : QFont::Normal);
    font.setItalic(lf.lfItalic != 0);
    font.setUnderline(lf.lfUnderline != 0);
    font.setStrikeOut(lf.lfStrikeOut != 0);
    return font;
}
