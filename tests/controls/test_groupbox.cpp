/*
 * Tests a group box drawn as a coloured frame with a caption, and a font-description helper, by
 * grabbing the box into an image and probing pixels. The fixture builds the box under a parent
 * whose palette colours are known. Parameterised suites check which pen colours each SetLineColors
 * call and enabled state give, the pixel layout of each frame style, and where the top line breaks
 * for the caption under each alignment and margin. Further tests cover hiding the caption when
 * disabled, its vertical placement and raise, setters that refuse unknown values, the caption font
 * and CSxLogFont.
 */
#include "RenderProbe.h"

#include "controls/ColorRef.h"
#include "controls/DialogFace.h"
#include "controls/SxGroupBox.h"
#include "controls/SxLogFont.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// Background probes expect kWindow; kShadow and kHighlight are the pens expected when colour 0 is
// given or the box is disabled.
const QColor kWindow(255, 255, 255);
const QColor kShadow(120, 120, 120);
const QColor kHighlight(235, 235, 200);
// Box size in pixels; the probes sit on its last row and column, H - 1 and W - 1.
constexpr int W = 200, H = 80;

// A parent with known palette colours, so the box reads them at construction.
class GroupBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        QPalette pal = parent.palette();
        pal.setColor(QPalette::Window, kWindow);
        pal.setColor(QPalette::Dark, kShadow);
        pal.setColor(QPalette::Light, kHighlight);
        parent.setPalette(pal);
        parent.resize(400, 200);
        // Parented to the fixture's widget, which deletes it with itself, so the raw pointer needs
        // no delete.
        box = new CSxGroupBox(&parent);
        box->setGeometry(0, 0, W, H);
    }
    // The top line's row: the first pixel of the left line from the top.
    static int TopRow(const QImage& img, const QColor& line, int x = 0) {
        for (int y = 0; y < img.height(); ++y)
            if (img.pixelColor(x, y) == line)
                return y;
        return -1;
    }
    QWidget parent;
    CSxGroupBox* box = nullptr;
};

struct ColourCase {
    const char* name;
    // std::nullopt means SetLineColors is never called for the case.
    std::optional<std::pair<COLORREF, COLORREF>> set; // SetLineColors arguments
    bool enabled;
    QColor first, second;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class GroupBoxColours : public GroupBoxTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(GroupBoxColours, DrawsEtchedFrameWithBothPens) {
    const ColourCase& c = GetParam();
    if (c.set)
        box->SetLineColors(c.set->first, c.set->second, true);
    box->setEnabled(c.enabled);
    const QImage img = Grab(*box);
    struct Probe {
        int x, y;
        bool first;
    };
    // Etched: pen 1 inside (left, bottom - 1, right - 1), pen 2 beside it.
    for (const Probe& p :
         {Probe{0, H / 2, true}, Probe{1, H / 2, false}, Probe{W / 2, H - 2, true},
          Probe{W / 2, H - 1, false}, Probe{W - 2, H / 2, true}, Probe{W - 1, H / 2, false}})
        EXPECT_EQ(PixelAt(img, p.x, p.y), p.first ? c.first : c.second)
            << c.name << " at " << p.x << "," << p.y;
}

// Colour 0 selects the palette's Dark and Light colours, while RGB(0, 0, 1) is drawn exactly as
// given. A disabled box uses the palette colours whatever was set.
INSTANTIATE_TEST_SUITE_P(
    LineColors, GroupBoxColours,
    ::testing::Values(
        ColourCase{"before any colour call", std::nullopt, true, Qt::black, Qt::black},
        ColourCase{"0 means the system colours", std::pair{0u, 0u}, true, kShadow, kHighlight},
        ColourCase{"RGB(0,0,1) is black", std::pair{RGB(0, 0, 1), RGB(0, 0, 1)}, true,
                   QColor(0, 0, 1), QColor(0, 0, 1)},
        ColourCase{"open link red", std::pair{RGB(255, 0, 1), RGB(255, 0, 1)}, true,
                   QColor(255, 0, 1), QColor(255, 0, 1)},
        ColourCase{"one of each", std::pair{RGB(255, 0, 1), 0u}, true, QColor(255, 0, 1),
                   kHighlight},
        ColourCase{"disabled after red", std::pair{RGB(255, 0, 1), RGB(255, 0, 1)}, false, kShadow,
                   kHighlight},
        ColourCase{"disabled, no colour call", std::nullopt, false, kShadow, kHighlight}));

// Before any call both stored colours are 0. After SetLineColors(0, ...), the first colour reads
// back as kShadow, not 0, so 0 is resolved to the palette colour when it is set.
TEST_F(GroupBoxTest, GetLineColorsReturnsStoredColours) {
    COLORREF a = 1, b = 1;
    box->GetLineColors(&a, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    box->SetLineColors(0, RGB(1, 2, 3), false);
    box->GetLineColors(&a, &b);
    EXPECT_EQ(a, RefFromColor(kShadow));
    EXPECT_EQ(b, RGB(1, 2, 3));
}

// Probes around the frame, with pen 1 red and pen 2 blue; null = background.
struct StyleCase {
    int style;
    QColor left0, left1, bottom0, bottom1, right0, right1, topAbove, topBelow;
};

void PrintTo(const StyleCase& c, std::ostream* os) {
    *os << "frame style " << c.style;
}

class GroupBoxStyles : public GroupBoxTest, public ::testing::WithParamInterface<StyleCase> {};

// The top line is found in column W - 20, clear of the caption and corners. Its row is half the
// widget font's height minus one: a font 16 pixels high puts it at row 7.
TEST_P(GroupBoxStyles, DrawsLinesOfFrameStyle) {
    const StyleCase& c = GetParam();
    const QColor red(255, 0, 0), blue(0, 0, 255);
    box->SetLineColors(RGB(255, 0, 0), RGB(0, 0, 255), false);
    box->SetFrameStyle(c.style);
    const QImage img = Grab(*box);
    const int y = TopRow(img, red, W - 20);
    ASSERT_GT(y, 0) << "no top line";
    EXPECT_EQ(y, QFontMetrics(box->font()).height() / 2 - 1)
        << "the top line lies half way down the widget font's text";
    // An invalid probe colour stands for the window background.
    auto want = [](const QColor& probe) { return probe.isValid() ? probe : kWindow; };
    // Halfway down between the top line and the bottom edge, away from the corners.
    const int mid = (y + H) / 2;
    EXPECT_EQ(PixelAt(img, W - 20, y), red);
    EXPECT_EQ(PixelAt(img, W - 20, y - 1), want(c.topAbove));
    EXPECT_EQ(PixelAt(img, W - 20, y + 1), want(c.topBelow));
    EXPECT_EQ(PixelAt(img, 0, mid), want(c.left0));
    EXPECT_EQ(PixelAt(img, 1, mid), want(c.left1));
    EXPECT_EQ(PixelAt(img, W / 2, H - 1), want(c.bottom0));
    EXPECT_EQ(PixelAt(img, W / 2, H - 2), want(c.bottom1));
    EXPECT_EQ(PixelAt(img, W - 1, mid), want(c.right0));
    EXPECT_EQ(PixelAt(img, W - 2, mid), want(c.right1));
}

// N is a default-constructed, invalid QColor and means background.
const QColor R(255, 0, 0), B(0, 0, 255), N;

// Etched: pen 1 on the left edge and one pixel in from the bottom and right, with pen 2 beside it,
// and pen 2 under the top line. Double: pen 2 on the outer edge, with pen 2 above the top line.
// Flat: only pen 1, on the outer edge.
INSTANTIATE_TEST_SUITE_P(
    FrameStyles, GroupBoxStyles,
    ::testing::Values(StyleCase{CSxGroupBox::FRAME_ETCHED, R, B, B, R, B, R, N, B},
                      StyleCase{99, R, B, B, R, B, R, N, B}, // like etched
                      // both lines inside: pen 2 on the edge, pen 1 one pixel in
                      StyleCase{CSxGroupBox::FRAME_DOUBLE, B, R, B, R, B, R, B, N},
                      StyleCase{CSxGroupBox::FRAME_FLAT, R, N, R, N, R, N, N, N}));

// Flat red frame, green caption: where the top line stops and starts again.
struct GapCase {
    const char* name;
    int alignment;
    const char* caption;
    int margin;
};

void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class GroupBoxGap : public GroupBoxTest, public ::testing::WithParamInterface<GapCase> {};

// The gap is computed from the caption font's width cw. Left: x1 = margin, so margin 8 and cw 50
// give a gap over 9..57. Centre: x1 = (W - cw) / 2. Right: x1 = W - 1 - margin - cw. A caption
// wider than the box gives x1 below 1 and x2 beyond W - 2, so no top line appears between the
// corners. An empty caption gives x1 == x2 == 100 and no gap.
TEST_P(GroupBoxGap, LeavesGapWherePlacementPutsCaption) {
    const GapCase& c = GetParam();
    const QColor red(255, 0, 0);
    box->SetLineColors(RGB(255, 0, 0), RGB(255, 0, 0), false);
    box->SetFrameStyle(CSxGroupBox::FRAME_FLAT);
    box->SetCaptionColor(RGB(0, 160, 0), false);
    box->SetCaptionAlignment(c.alignment);
    box->SetCaptionOffsets(c.margin, 0);
    box->SetCaption(QString::fromUtf8(c.caption), false);
    const QImage img = Grab(*box);
    // Probed in column 0, on the left line, since the caption may cover any column of the top
    // line.
    const int y = TopRow(img, red);
    ASSERT_GT(y, 0);

    const int cw = QFontMetrics(box->GetCaptionFont()).horizontalAdvance(box->title());
    int x1 = 0;
    switch (c.alignment) {
    case CSxGroupBox::ALIGN_RIGHT:
        x1 = W - 1 - c.margin - cw;
        break;
    case CSxGroupBox::ALIGN_CENTER:
        x1 = (W - cw) / 2;
        break;
    default:
        x1 = c.margin;
        break;
    }
    const int x2 = x1 + cw;
    // The line reaches x1 and starts again at x2, where the caption's first
    // and last letters may also touch it; in between only the caption. The
    // corner pixels belong to the side lines as well.
    for (int x = 1; x < W - 1; ++x) {
        if (x == x1 || x == x2)
            continue;
        const bool inGap = x > x1 && x < x2;
        // Red must appear exactly outside the gap, and not at all inside it.
        EXPECT_EQ(PixelAt(img, x, y) == red, !inGap)
            << c.name << ": x " << x << " (gap " << x1 << ".." << x2 << ")";
    }
    const int captionInk = CountPixels(img, img.rect(), [](QColor px) {
        return px.green() > 100 && px.red() < 100 && px.blue() < 100;
    });
    // An empty caption must leave no green ink anywhere.
    if (cw > 0)
        EXPECT_GT(captionInk, 20) << c.name << ": caption not drawn";
    else
        EXPECT_EQ(captionInk, 0);
}

// 0x400 is not a known alignment and is placed as left.
INSTANTIATE_TEST_SUITE_P(
    Placement, GroupBoxGap,
    ::testing::Values(GapCase{"left", CSxGroupBox::ALIGN_LEFT, "Caption", 8},
                      GapCase{"left margin 20", CSxGroupBox::ALIGN_LEFT, "Caption", 20},
                      GapCase{"unknown means left", 0x400, "Caption", 8},
                      GapCase{"right", CSxGroupBox::ALIGN_RIGHT, "Caption", 8},
                      GapCase{"centre", CSxGroupBox::ALIGN_CENTER, "串口连接", 8},
                      GapCase{"wider than the box", CSxGroupBox::ALIGN_CENTER,
                              "A caption that is far wider than the group box is", 8},
                      GapCase{"empty caption, no gap", CSxGroupBox::ALIGN_CENTER, "", 8}));

// Any pixel clearly greener than red would be caption ink; a disabled box must have none.
TEST_F(GroupBoxTest, DisabledShowsNoCaption) {
    box->SetCaptionColor(RGB(0, 160, 0), false);
    box->SetCaption(QStringLiteral("Caption"), false);
    box->setEnabled(false);
    const QImage img = Grab(*box);
    EXPECT_EQ(CountPixels(img, img.rect(), [](QColor px) { return px.green() > px.red() + 30; }),
              0);
}

// Scans rows from the top for the first green pixel; row 0 would mean the text is clipped at the
// top edge.
TEST_F(GroupBoxTest, CaptionTopStaysInsideTheBox) {
    box->SetCaptionColor(RGB(0, 160, 0), false);
    box->SetCaptionFontSize(200); // 20 pt: far taller than the line's offset
    box->SetCaption(QStringLiteral("串口连接"), false);
    const QImage img = Grab(*box);
    int top = -1;
    for (int y = 0; y < H && top < 0; ++y)
        if (CountPixels(img, QRect(0, y, W, 1),
                        [](QColor px) { return px.green() > px.red() + 30; }) > 0)
            top = y;
    EXPECT_GE(top, 1) << "the caption reaches the box's top edge and is cut";
}

// The caption's box reaches from the top line up by the raise and the text is
// centred in it: with no raise the caption sits across the line, each pixel
// of raise lifts it by half a pixel; centred captions sit in the middle.
TEST_F(GroupBoxTest, CaptionIsCentredOnTheLineAndRisesWithTheRaise) {
    QFont tall = box->font();
    tall.setPixelSize(40); // the line lies well below the top edge
    box->setFont(tall);
    box->SetCaptionColor(RGB(0, 160, 0), false);
    box->SetCaptionAlignment(CSxGroupBox::ALIGN_CENTER);
    box->SetCaption(QStringLiteral("HHHH"), false); // ink from the base line to cap height
    // The row of the top line, which the caption is centred on.
    const int line = box->GetCaptionGap().y;
    ASSERT_GT(line, 15);
    // Sets the raise, grabs the box and returns the bounding rectangle of strongly green pixels.
    auto ink = [&](int raise) {
        box->SetCaptionOffsets(8, raise);
        const QImage img = Grab(*box);
        int top = -1, bottom = -1, left = W, right = -1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y).green() > img.pixelColor(x, y).red() + 60) {
                    top = top < 0 ? y : top;
                    bottom = y;
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return QRect(QPoint(left, top), QPoint(right, bottom));
    };
    const QRect flat = ink(0);
    ASSERT_TRUE(flat.isValid()) << "no caption drawn";
    const QFontMetrics fm(box->GetCaptionFont());
    // The text's box (ascent + descent) is centred on the line: the cap
    // height's ink ends at the base line, descent below the box's centre.
    const int baseLine = line - fm.height() / 2 + fm.ascent();
    EXPECT_NEAR(flat.bottom(), baseLine - 1, 1);
    EXPECT_NEAR((flat.left() + flat.right()) / 2.0, W / 2.0, 2.0);
    const QRect raised = ink(10);
    // A raise of 10 lifts the text by exactly 5 pixels; the horizontal position does not change.
    EXPECT_EQ(flat.top() - raised.top(), 5);
    EXPECT_EQ(flat.left(), raised.left());
}

// Unknown frame styles are stored as 11, not left at the earlier value: 13 after FRAME_FLAT still
// reads 11. Unknown alignments, 0 and 0x301, are stored as 0x100.
TEST_F(GroupBoxTest, SettersRefuseUnknownValues) {
    struct Case {
        int given, stored;
    };
    for (const Case& c :
         {Case{CSxGroupBox::FRAME_DOUBLE, CSxGroupBox::FRAME_DOUBLE},
          Case{CSxGroupBox::FRAME_FLAT, CSxGroupBox::FRAME_FLAT}, Case{13, 11}, Case{0, 11}}) {
        box->SetFrameStyle(c.given);
        EXPECT_EQ(box->GetFrameStyle(), c.stored) << c.given;
    }
    for (const Case& c : {Case{0x200, 0x200}, Case{0x300, 0x300}, Case{0x100, 0x100},
                          Case{0, 0x100}, Case{0x301, 0x100}}) {
        box->SetCaptionAlignment(c.given);
        EXPECT_EQ(box->GetCaptionAlignment(), c.stored) << c.given;
    }
}

// Sizes are in tenths of a point, converted at 96 dots per inch and rounded: 100 gives 13.33, so
// 13 pixels; 125 gives 16.67, so 17. The second family is the fallback kChineseFace.
TEST_F(GroupBoxTest, CaptionFontIsTenPointArialTwinInPixelsAndResizable) {
    // 10 points at 96 dots per inch, whatever the desktop's font DPI.
    EXPECT_EQ(box->GetCaptionFont().family(), QString::fromLatin1(kDialogFace));
    EXPECT_EQ(box->GetCaptionFont().pixelSize(), 13);
    EXPECT_EQ(box->GetCaptionFont().weight(), QFont::Normal);
    box->SetCaptionFontSize(125);
    EXPECT_EQ(box->GetCaptionFont().pixelSize(), 17);
    EXPECT_EQ(box->GetCaptionFont().families().value(1), QString::fromUtf8(kChineseFace));
}

// Fails when no installed font holds these characters, rather than the caption rendering as empty
// boxes.
TEST_F(GroupBoxTest, ChineseCaptionsRenderWithRealGlyphs) {
    for (const char* caption : {"串口连接", "USB连接", "网络连接", "中控命令生成器"})
        EXPECT_TRUE(RendersWithRealGlyphs(QString::fromUtf8(caption), box->GetCaptionFont()))
            << caption << ": no font with these characters (install a CJK font)";
}

// The precision and quality fields take fixed values and every field not given is 0. Converted,
// height 100 gives 13 pixels as for the caption font, weight 700 gives Bold, a nonzero italic
// gives italic, and the family comes out as kDialogFace.
TEST(SxLogFont, FillsDescriptionFromItsFourArguments) {
    const CSxLogFont lf(100, 700, 1, "Arial");
    EXPECT_EQ(lf.lfHeight, 100);
    EXPECT_EQ(lf.lfWeight, 700);
    EXPECT_EQ(lf.lfItalic, 1);
    EXPECT_STREQ(lf.lfFaceName, "Arial");
    EXPECT_EQ(lf.lfOutPrecision, 3);
    EXPECT_EQ(lf.lfClipPrecision, 2);
    EXPECT_EQ(lf.lfQuality, 2);
    for (int v : {lf.lfWidth, lf.lfEscapement, lf.lfOrientation, int(lf.lfUnderline),
                  int(lf.lfStrikeOut), int(lf.lfCharSet), int(lf.lfPitchAndFamily)})
        EXPECT_EQ(v, 0);

    const QFont font = CreatePointFontIndirect(lf);
    EXPECT_EQ(font.family(), QString::fromLatin1(kDialogFace));
    EXPECT_EQ(font.pixelSize(), 13);
    EXPECT_EQ(font.weight(), QFont::Bold);
    EXPECT_TRUE(font.italic());
}

// A 40-character name is cut to the array size less one, so the terminator still fits.
TEST(SxLogFont, OverlongFaceNameIsCutNotOverflowed) {
    const std::string name(40, 'x');
    const CSxLogFont lf(100, 400, 0, name.c_str());
    EXPECT_EQ(std::strlen(lf.lfFaceName), sizeof lf.lfFaceName - 1);
    EXPECT_EQ(std::string(lf.lfFaceName), name.substr(0, sizeof lf.lfFaceName - 1));
}

} // namespace
