// Helpers for looking at what widgets paint.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <functional>
#include <string>

class QWidget;

// The widget painted on its own (a fresh paint of everything).
QImage Grab(QWidget& widget);
// What the window's backing store holds now: only what incremental repaints
// produced, so left-overs of earlier paints stay visible.
QImage Backing(QWidget& window);
// Shows the window and waits (bounded) until it is exposed.
bool ShowAndWait(QWidget& window);
// Runs the event loop until done() holds (a repaint has landed, say); false
// after a generous bound, so a slow machine never decides a verdict.
bool SettleUntil(const std::function<bool()>& done, int milliseconds = 20000);

QImage BitmapImage(unsigned id);
QColor PixelAt(const QImage& image, int x, int y);
std::string Rgb(const QColor& c);
int CountPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test);

// True when every character of text is drawn from a font that really has it
// (a missing glyph is drawn as a box, which still leaves ink).
bool RendersWithRealGlyphs(const QString& text, const QFont& font);
