// The one face the window's texts are drawn in. The templates ask for "Arial";
// its metric twin Liberation Sans is asked for by its own name, so fontconfig's
// substitutions cannot swap it, and at a size in logical pixels, so the
// desktop's font DPI (Xft.dpi, QT_FONT_DPI) cannot change it. Chinese glyphs,
// which the face lacks, come from WenQuanYi Zen Hei. Main thread only.
#pragma once

#include <QFont>
#include <QString>

inline constexpr const char* kDialogFace = "Liberation Sans";
inline constexpr const char* kChineseFace = "WenQuanYi Zen Hei";
// "Arial" 8 point at the 96 logical dots per inch the templates were drawn for.
inline constexpr int kDialogFontPixels = 11;

// The face that stands for a template's face name: Liberation Sans for
// "Arial" (any case), the name itself otherwise; the Chinese face behind it
// either way. Normal weight, upright; pixels below 1 count as 1.
QFont TemplateFont(const QString& faceName, int pixels);

// The dialog font of both templates.
QFont DialogFaceFont();

// Pixels of a size in tenths of a point at 96 logical dots per inch, rounded
// as the font mapper does (100 -> 13).
int PixelsOfTenthsOfPoint(int tenths);

// The family itself when it is installed; otherwise the face that fontconfig
// offers for the template's face name (the best substitute), and the first
// time a family turns out to be missing one trace line names both.
QString FaceOrSubstitute(const QString& family, const QString& templateFace);
