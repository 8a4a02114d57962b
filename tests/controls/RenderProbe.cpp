#include "RenderProbe.h"

#include "res/Resources.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QRawFont>
#include <QScreen>
#include <QTextLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>

QImage Grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QImage Backing(QWidget& window) {
    return window.screen()
        ->grabWindow(window.winId())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool SettleUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done())
            return true;
        if (timer.elapsed() >= milliseconds)
            return false;
    }
}

bool ShowAndWait(QWidget& window) {
    window.show();
    return SettleUntil([&window] {
        return window.windowHandle() != nullptr && window.windowHandle()->isExposed();
    });
}

QImage BitmapImage(unsigned id) {
    return LoadBitmapResource(id).toImage().convertToFormat(QImage::Format_RGB32);
}

QColor PixelAt(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

std::string Rgb(const QColor& c) {
    // snprintf rather than a chain of string additions: GCC 12 at -O3 warns
    // falsely (-Wrestrict) on the latter.
    char text[40];
    std::snprintf(text, sizeof text, "(%d,%d,%d)", c.red(), c.green(), c.blue());
    return text;
}

int CountPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

bool RendersWithRealGlyphs(const QString& text, const QFont& font) {
    // Character by character, so each glyph run belongs to one character.
    for (QChar c : text) {
        if (c.isSpace())
            continue;
        QTextLayout layout(QString(c), font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        if (runs.isEmpty())
            return false;
        for (const QGlyphRun& run : runs) {
            if (!run.rawFont().supportsCharacter(c))
                return false;
            for (quint32 glyph : run.glyphIndexes())
                if (glyph == 0) // the font's "missing" glyph
                    return false;
        }
    }
    return true;
}
