// The program's pictures, icon and cursor, found by their resource numbers.
#pragma once

#include <QCursor>
#include <QIcon>
#include <QPixmap>

// Registers the compiled-in resource file. The lookups below call it
// themselves; calling it again is harmless.
void InitResources();

// Bitmap resource id (133..138, 144, 2000..2005, 2010..2016, 2020..2026), or a
// null pixmap for a number that names no picture.
QPixmap LoadBitmapResource(unsigned id);

// Icon resource 128, in every size drawn for it.
QIcon AppIcon();

// Cursor resource 145: a 32 x 32 pointing hand with its hot spot at (5, 0).
QCursor HandCursor();

// Resource paths, for tests and tools that want the files themselves.
QString BitmapResourcePath(unsigned id);
inline constexpr unsigned IDI_APP_ICON = 128;
inline constexpr unsigned IDC_HAND_CURSOR = 145;
inline constexpr int kHandHotSpotX = 5;
inline constexpr int kHandHotSpotY = 0;
