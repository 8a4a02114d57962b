// Dialog units to pixels, converted the way dialog templates are laid out:
// from the base units of the dialog's font.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

struct DialogBaseUnits {
    int cx = 0; // average character width of the 52 letters, rounded
    int cy = 0; // character height
};

DialogBaseUnits BaseUnitsOf(const QFont& font);

// a * b / c rounded half away from zero, in 64-bit.
int MulDiv(int a, int b, int c);

// Maps the four edges (not the size), so controls that meet in dialog units
// still meet in pixels.
QRect MapDialogRect(const QRect& units, const DialogBaseUnits& base);
QSize MapDialogSize(const QSize& units, const DialogBaseUnits& base);

// The font of both dialog templates: "Arial" 8 point, as its metric twin at
// 11 logical pixels.
QFont DialogFont();
