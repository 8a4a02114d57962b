// Draws every picture of the program (button faces, logo, icon, hand cursor)
// into PNG files, so the committed images can be made again.
//
//   kx507_gen_images OUTPUT_DIR
//
// Fonts are loaded from fixed files (DejaVu Sans Bold for Latin text, WenQuanYi
// Zen Hei for Chinese) instead of whatever fontconfig picks, so two runs on two
// machines give the same pictures. Every text is checked against the font's
// character map first: a missing glyph would otherwise come out as a box.
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kLatinFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const char* const kCjkFontFile = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// One palette for every picture, so the buttons look like one family.
const QColor kWhite(255, 255, 255);
const QColor kOrange(255, 156, 26);
const QColor kGrey(160, 160, 160);
const QColor kDimGrey(128, 128, 128);
const QColor kRed(255, 59, 48);
const QColor kGreen(52, 209, 88);
const QColor kFace(0, 0, 0);

struct Fonts {
    QString latinFamily;
    QString cjkFamily;
    QRawFont latinRaw;
    QRawFont cjkRaw;
};

[[noreturn]] void Fail(const QString& text) {
    std::fprintf(stderr, "kx507_gen_images: %s\n", qPrintable(text));
    std::exit(1);
}

QString LoadFamily(const char* file) {
    if (!QFile::exists(QString::fromLatin1(file)))
        Fail(QStringLiteral("font file missing: %1").arg(QString::fromLatin1(file)));
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty())
        Fail(QStringLiteral("font file unusable: %1").arg(QString::fromLatin1(file)));
    return families.first();
}

bool IsCjk(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x3000)
            return true;
    return false;
}

// The text as an outline of the right font, checked glyph by glyph.
QPainterPath TextPath(const Fonts& fonts, const QString& text, int pixelSize, int stretch = 100) {
    const bool cjk = IsCjk(text);
    const QRawFont& raw = cjk ? fonts.cjkRaw : fonts.latinRaw;
    for (QChar c : text)
        if (!c.isSpace() && !raw.supportsCharacter(c))
            Fail(QStringLiteral("font has no glyph for '%1' in \"%2\"").arg(c).arg(text));
    QFont font(cjk ? fonts.cjkFamily : fonts.latinFamily);
    font.setPixelSize(pixelSize);
    font.setStretch(stretch);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::NoFontMerging);
    if (!cjk)
        font.setBold(true);
    QPainterPath path;
    path.addText(0, 0, font, text);
    return path;
}

// Silver bevelled frame of thickness t around a black face.
void DrawBevelFace(QPainter& p, int w, int h, int t) {
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(0, 0, w, h, kFace);
    auto band = [&](const QPolygon& poly, QPointF from, QPointF to, QColor c0, QColor c1) {
        QLinearGradient g(from, to);
        g.setColorAt(0, c0);
        g.setColorAt(1, c1);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawPolygon(poly);
    };
    band(QPolygon({{0, 0}, {w, 0}, {w - t, t}, {t, t}}), {0, 0}, {0, double(t)},
         QColor(250, 250, 250), QColor(208, 208, 208));
    band(QPolygon({{0, 0}, {t, t}, {t, h - t}, {0, h}}), {0, 0}, {double(t), 0},
         QColor(236, 236, 236), QColor(192, 192, 192));
    band(QPolygon({{0, h}, {t, h - t}, {w - t, h - t}, {w, h}}), {0, double(h - t)}, {0, double(h)},
         QColor(150, 150, 150), QColor(100, 100, 100));
    band(QPolygon({{w, 0}, {w, h}, {w - t, h - t}, {w - t, t}}), {double(w - t), 0}, {double(w), 0},
         QColor(168, 168, 168), QColor(118, 118, 118));
    p.setBrush(Qt::NoBrush);
    p.setPen(QColor(70, 70, 70));
    p.drawRect(0, 0, w - 1, h - 1);
    p.setPen(QColor(40, 40, 40));
    p.drawRect(t, t, w - 2 * t - 1, h - 2 * t - 1);
}

// Fills the outline centred (by its ink) in area; refuses to clip.
void DrawCentred(QPainter& p, const QRectF& area, QPainterPath path, const QColor& colour,
                 const QString& what) {
    const QRectF ink = path.boundingRect();
    path.translate(area.center() - ink.center());
    const QRectF placed = path.boundingRect();
    if (!area.contains(placed))
        Fail(QStringLiteral("%1 does not fit: ink %2x%3 in %4x%5")
                 .arg(what)
                 .arg(ink.width())
                 .arg(ink.height())
                 .arg(area.width())
                 .arg(area.height()));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(path, colour);
}

QImage NewPicture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kFace);
    return img;
}

void Save(const QImage& img, const QString& dir, const QString& name) {
    const QString path = dir + QLatin1Char('/') + name;
    if (!img.save(path, "PNG"))
        Fail(QStringLiteral("cannot write %1").arg(path));
    std::printf("%s %dx%d\n", qPrintable(path), img.width(), img.height());
}

// A horizontal double arrow, centred on c, of total length len.
QPainterPath DoubleArrow(QPointF c, double len, double px) {
    const double shaft = px * 0.13;
    const double headLen = px * 0.30;
    const double headHalf = px * 0.25;
    const double x0 = c.x() - len / 2;
    const double x1 = c.x() + len / 2;
    const double y = c.y();
    // One outline, so no seams where shaft and heads would overlap.
    QPainterPath path;
    path.addPolygon(QPolygonF({{x0, y},
                               {x0 + headLen, y - headHalf},
                               {x0 + headLen, y - shaft / 2},
                               {x1 - headLen, y - shaft / 2},
                               {x1 - headLen, y - headHalf},
                               {x1, y},
                               {x1 - headLen, y + headHalf},
                               {x1 - headLen, y + shaft / 2},
                               {x0 + headLen, y + shaft / 2},
                               {x0 + headLen, y + headHalf}}));
    path.closeSubpath();
    return path;
}

// "A<->C" or "B<->C": the letter, a drawn double arrow, C.
QImage SwitchFace(const Fonts& fonts, QChar input, const QColor& colour, int px) {
    const int w = 180, h = 132, t = 8;
    QImage img = NewPicture(w, h);
    QPainter p(&img);
    DrawBevelFace(p, w, h, t);
    const QPainterPath a = TextPath(fonts, QString(input), px);
    const QPainterPath c = TextPath(fonts, QStringLiteral("C"), px);
    const QRectF ra = a.boundingRect(), rc = c.boundingRect();
    const double gap = px * 0.16;
    const double arrowLen = px * 0.95;
    const double total = ra.width() + gap + arrowLen + gap + rc.width();
    const QRectF inner(t + 4, t + 4, w - 2 * t - 8, h - 2 * t - 8);
    if (total > inner.width())
        Fail(QStringLiteral("switch face %1 at %2 px is too wide").arg(input).arg(px));
    const double cy = inner.center().y();
    double x = inner.center().x() - total / 2;
    QPainterPath all;
    all.addPath(a.translated(x - ra.left(), cy - ra.center().y()));
    x += ra.width() + gap;
    all.addPath(DoubleArrow(QPointF(x + arrowLen / 2, cy), arrowLen, px));
    x += arrowLen + gap;
    all.addPath(c.translated(x - rc.left(), cy - rc.center().y()));
    DrawCentred(p, inner, all, colour, QStringLiteral("switch face"));
    return img;
}

// A word on a small bevelled face; Latin text is narrowed just enough to fit.
QImage WordFace(const Fonts& fonts, int w, int h, const QString& text, const QColor& colour,
                int px) {
    const int t = 3;
    QImage img = NewPicture(w, h);
    QPainter p(&img);
    DrawBevelFace(p, w, h, t);
    const QRectF inner(t + 3, t + 2, w - 2 * t - 6, h - 2 * t - 4);
    QPainterPath path;
    for (int stretch = 100; stretch >= 70; stretch -= 2) {
        path = TextPath(fonts, text, px, stretch);
        if (path.boundingRect().width() <= inner.width() || IsCjk(text))
            break;
    }
    if (IsCjk(text)) {
        // Zen Hei has no bold face; a thin outline in the same colour gives
        // the strokes the weight of the Latin bold text.
        QPainterPathStroker stroker;
        stroker.setWidth(px * 0.05);
        stroker.setJoinStyle(Qt::RoundJoin);
        path = (path + stroker.createStroke(path)).simplified();
    }
    DrawCentred(p, inner, path, colour, QStringLiteral("\"%1\"").arg(text));
    return img;
}

// The logo: a switch drawing (inputs A and B, output C, lever on A) over the
// model name, on the same bevelled face as the buttons.
QImage Logo(const Fonts& fonts) {
    const int w = 80, h = 85, t = 4;
    QImage img = NewPicture(w, h);
    QPainter p(&img);
    DrawBevelFace(p, w, h, t);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QPointF a(20, 20), b(20, 44), c(60, 32);
    QPen wire(kGrey, 2.0, Qt::DashLine, Qt::RoundCap);
    p.setPen(wire);
    p.drawLine(b, c);
    p.setPen(QPen(kOrange, 4.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(a, c);
    p.setPen(Qt::NoPen);
    for (const auto& [pt, col] : {std::pair{a, kOrange}, std::pair{b, kGrey}, std::pair{c, kWhite}})
        p.setBrush(col), p.drawEllipse(pt, 5.0, 5.0);
    const QRectF nameArea(t + 2, 56, w - 2 * t - 4, 22);
    DrawCentred(p, nameArea, TextPath(fonts, QStringLiteral("KX507"), 17), kWhite,
                QStringLiteral("logo name"));
    return img;
}

// The icon: the logo's switch drawing (inputs A and B, output C, lever on A)
// on a rounded silver-rimmed tile. One description in a 32-unit square feeds
// the painted PNGs and the scalable SVG, so the two cannot drift apart.
struct IconShape {
    double rimRadius = 5, faceInset = 2.5, faceRadius = 3.5;
    QPointF a{9, 10}, b{9, 22}, c{23, 16};
    double lever = 3, wire = 1.5, node = 2.6;
    QColor rimTop{245, 245, 245}, rimBottom{110, 110, 110};
};

QImage IconPainted(int size) {
    const IconShape k;
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size / 32.0;
    QLinearGradient rim(0, 0, 0, size);
    rim.setColorAt(0, k.rimTop);
    rim.setColorAt(1, k.rimBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(rim);
    p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), k.rimRadius * s, k.rimRadius * s);
    p.setBrush(kFace);
    p.drawRoundedRect(QRectF(k.faceInset * s, k.faceInset * s, size - 2 * k.faceInset * s,
                             size - 2 * k.faceInset * s),
                      k.faceRadius * s, k.faceRadius * s);
    p.setPen(QPen(kGrey, k.wire * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(k.b * s, k.c * s);
    p.setPen(QPen(kOrange, k.lever * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(k.a * s, k.c * s);
    p.setPen(Qt::NoPen);
    for (const auto& [pt, col] :
         {std::pair{k.a, kOrange}, std::pair{k.b, kGrey}, std::pair{k.c, kWhite}})
        p.setBrush(col), p.drawEllipse(pt * s, k.node * s, k.node * s);
    return img;
}

// At 16 px a smoothed 2-px lever smears into a blur, so the small icon is set
// pixel by pixel: 4 x 4 nodes whose centres lie on slopes of exactly 1/2, a
// lever 2 px thick and a 1-px wire, both as clean staircases, no smoothing.
QImage IconPixels16() {
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    auto put = [&](int x, int y, const QColor& c) { img.setPixelColor(x, y, c); };
    // Rim: one pixel, light at the top, dark at the bottom; corners cut.
    for (int y = 0; y < 16; ++y) {
        const int v = 245 - (245 - 110) * y / 15;
        const QColor rim(v, v, v);
        for (int x = 0; x < 16; ++x) {
            const bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
            const bool edge = x == 0 || x == 15 || y == 0 || y == 15;
            if (!corner)
                put(x, y, edge ? rim : kFace);
        }
    }
    // Wire B-C under the lever, then the lever A-C: one row per two columns.
    for (int x = 6; x <= 9; ++x)
        put(x, 11 - (x - 4) / 2, kGrey);
    for (int x = 6; x <= 9; ++x) {
        const int top = 3 + (x - 4) / 2;
        put(x, top, kOrange);
        put(x, top + 1, kOrange);
    }
    // Nodes: 4 x 4 with the corners left out, so they read as round.
    auto node = [&](int x0, int y0, const QColor& c) {
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                if ((x != 0 && x != 3) || (y != 0 && y != 3))
                    put(x0 + x, y0 + y, c);
    };
    node(2, 2, kOrange);
    node(2, 10, kGrey);
    node(10, 6, kWhite);
    return img;
}

QImage Icon(int size) {
    return size <= 16 ? IconPixels16() : IconPainted(size);
}

QString IconSvg() {
    const IconShape k;
    auto hex = [](const QColor& c) { return c.name(QColor::HexRgb); };
    auto num = [](double v) { return QString::number(v, 'g', 6); };
    QString svg;
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "
                          "viewBox=\"0 0 32 32\">\n"
                          "  <defs>\n"
                          "    <linearGradient id=\"rim\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">\n");
    svg += QStringLiteral("      <stop offset=\"0\" stop-color=\"%1\"/>\n").arg(hex(k.rimTop));
    svg += QStringLiteral("      <stop offset=\"1\" stop-color=\"%1\"/>\n").arg(hex(k.rimBottom));
    svg += QStringLiteral("    </linearGradient>\n  </defs>\n");
    svg += QStringLiteral("  <rect x=\"0.5\" y=\"0.5\" width=\"31\" height=\"31\" rx=\"%1\" "
                          "fill=\"url(#rim)\"/>\n")
               .arg(num(k.rimRadius));
    svg += QStringLiteral("  <rect x=\"%1\" y=\"%1\" width=\"%2\" height=\"%2\" rx=\"%3\" "
                          "fill=\"%4\"/>\n")
               .arg(num(k.faceInset), num(32 - 2 * k.faceInset), num(k.faceRadius), hex(kFace));
    auto line = [&](QPointF from, QPointF to, const QColor& c, double width) {
        svg += QStringLiteral("  <line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\" stroke=\"%5\" "
                              "stroke-width=\"%6\" stroke-linecap=\"round\"/>\n")
                   .arg(num(from.x()), num(from.y()), num(to.x()), num(to.y()), hex(c), num(width));
    };
    line(k.b, k.c, kGrey, k.wire);
    line(k.a, k.c, kOrange, k.lever);
    for (const auto& [pt, col] :
         {std::pair{k.a, kOrange}, std::pair{k.b, kGrey}, std::pair{k.c, kWhite}})
        svg += QStringLiteral("  <circle cx=\"%1\" cy=\"%2\" r=\"%3\" fill=\"%4\"/>\n")
                   .arg(num(pt.x()), num(pt.y()), num(k.node), hex(col));
    svg += QStringLiteral("</svg>\n");
    return svg;
}

// 32 x 32 pointing hand; the index finger's tip is the hot spot (5, 0).
QImage HandCursorImage() {
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath hand;
    // Index finger, its rounded tip touching row 0 around x = 5.
    hand.moveTo(2.5, 3.0);
    hand.arcTo(QRectF(2.5, 0.5, 6.0, 5.0), 180, -180);
    hand.lineTo(8.5, 12.0);
    // Three folded fingers, each a bump.
    hand.arcTo(QRectF(8.5, 10.0, 5.0, 5.0), 180, -180);
    hand.lineTo(13.5, 13.0);
    hand.arcTo(QRectF(13.5, 11.0, 5.0, 5.0), 180, -180);
    hand.lineTo(18.5, 14.0);
    hand.arcTo(QRectF(18.5, 12.0, 5.0, 5.0), 180, -180);
    hand.lineTo(23.5, 22.0);
    // Palm and wrist.
    hand.cubicTo(23.5, 27.0, 20.0, 29.5, 15.0, 29.5);
    hand.lineTo(10.0, 29.5);
    // Thumb, sticking out to the left below the index finger.
    hand.cubicTo(6.5, 29.5, 3.0, 24.5, 1.0, 19.5);
    hand.cubicTo(0.2, 17.5, 1.0, 15.5, 2.5, 16.0);
    hand.closeSubpath();
    hand = hand.simplified();
    p.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(hand);
    // Knuckle lines between the folded fingers.
    p.setPen(QPen(Qt::black, 1.0));
    p.drawLine(QPointF(13.5, 14.0), QPointF(13.5, 18.0));
    p.drawLine(QPointF(18.5, 15.0), QPointF(18.5, 19.0));
    return img;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2)
        Fail(QStringLiteral("usage: kx507_gen_images OUTPUT_DIR"));
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (const char* sub : {"bitmap", "icon", "cursor"})
        if (!QDir(out).mkpath(QString::fromLatin1(sub)))
            Fail(QStringLiteral("cannot create %1/%2").arg(out, QString::fromLatin1(sub)));

    Fonts fonts;
    fonts.latinFamily = LoadFamily(kLatinFontFile);
    fonts.cjkFamily = LoadFamily(kCjkFontFile);
    fonts.latinRaw = QRawFont(QString::fromLatin1(kLatinFontFile), 20);
    fonts.cjkRaw = QRawFont(QString::fromLatin1(kCjkFontFile), 20);
    if (!fonts.latinRaw.isValid() || !fonts.cjkRaw.isValid())
        Fail(QStringLiteral("cannot read the font files"));

    const QString bmp = out + QStringLiteral("/bitmap");
    auto save = [&](unsigned id, const QImage& img) {
        Save(img, bmp, QString::number(id) + QStringLiteral(".png"));
    };

    // Switch faces: normal white, hover large orange, pressed smaller orange.
    struct Face {
        unsigned id;
        QChar input;
        QColor colour;
        int px;
    };
    for (const Face& f :
         {Face{133, 'A', kWhite, 52}, Face{134, 'A', kOrange, 58}, Face{135, 'A', kOrange, 47},
          Face{136, 'B', kWhite, 52}, Face{137, 'B', kOrange, 58}, Face{138, 'B', kOrange, 47}})
        save(f.id, SwitchFace(fonts, f.input, f.colour, f.px));

    struct Word {
        unsigned id;
        QString text;
        QColor colour;
        int px;
    };
    // Help: normal grey, hover larger orange, pressed smaller orange.
    const QString help = QString::fromUtf8("帮助");
    for (const Word& wd : {Word{2000, help, kGrey, 21}, Word{2001, help, kOrange, 24},
                           Word{2002, help, kOrange, 19}, Word{2003, "Help", kGrey, 20},
                           Word{2004, "Help", kOrange, 23}, Word{2005, "Help", kOrange, 18}})
        save(wd.id, WordFace(fonts, 79, 43, wd.text, wd.colour, wd.px));

    // Connect buttons, Chinese (2010..2016) and English (2020..2026).
    const int zh = 18, zhLarge = 21, en = 11, enLarge = 14;
    for (const Word& wd :
         {Word{2010, QString::fromUtf8("未连接"), kDimGrey, zh},
          Word{2011, QString::fromUtf8("未连接"), kRed, zh},
          Word{2012, QString::fromUtf8("连接"), kGreen, zh},
          Word{2013, QString::fromUtf8("连接"), kGreen, zhLarge},
          Word{2014, QString::fromUtf8("连接中"), kGreen, zh},
          Word{2015, QString::fromUtf8("断开"), kRed, zh},
          Word{2016, QString::fromUtf8("断开"), kRed, zhLarge},
          Word{2020, "NOT CONNECTED", kDimGrey, en}, Word{2021, "NOT CONNECTED", kRed, en},
          Word{2022, "CONNECTION", kGreen, en}, Word{2023, "CONNECTION", kGreen, enLarge},
          Word{2024, "CONNECTED", kGreen, en}, Word{2025, "DISCONNECT", kRed, en},
          Word{2026, "DISCONNECT", kRed, enLarge}})
        save(wd.id, WordFace(fonts, 100, 36, wd.text, wd.colour, wd.px));

    save(144, Logo(fonts));
    // The icon theme's sizes; the window's icon 128 takes 16, 32 and 48 from
    // here too (aliases in kx507.qrc).
    const QString hicolor = out + QStringLiteral("/icon/hicolor");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString dir = hicolor + QStringLiteral("/%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir))
            Fail(QStringLiteral("cannot create %1").arg(dir));
        Save(Icon(size), dir, QStringLiteral("kx507.png"));
    }
    const QString scalable = hicolor + QStringLiteral("/scalable/apps");
    QFile svg(scalable + QStringLiteral("/kx507.svg"));
    if (!QDir().mkpath(scalable) || !svg.open(QIODevice::WriteOnly) ||
        svg.write(IconSvg().toUtf8()) < 0)
        Fail(QStringLiteral("cannot write %1").arg(svg.fileName()));
    std::printf("%s\n", qPrintable(svg.fileName()));
    Save(HandCursorImage(), out + QStringLiteral("/cursor"), QStringLiteral("145.png"));
    return 0;
}
