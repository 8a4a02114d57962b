/*
 * Tests a gradient progress bar and an off-screen painting helper by rendering them to images and
 * checking pixel colours. The parameterised GradientBar suite gives a bar a client area exactly
 * kLength pixels long, sets its range and then its position, and grabs it. It then compares three
 * lines along the bar against the band colour, the background or the empty colour, and checks that
 * the outermost ring of pixels keeps the palette's Shadow colour. Further tests cover the
 * defaults, SetRange resetting the position, StepIt running past the upper bound, the percent text
 * and CMemDC's single copy onto a clipped target.
 */
#include "RenderProbe.h"

#include "controls/GradientProgressCtrl.h"
#include "controls/MemDC.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>

namespace {

// Expected over the whole client area whenever a case's edge is 0: at or below the lower bound,
// above the upper bound, or for an empty range.
const QColor kEmpty(203, 205, 203);
// Expected beyond the edge of a partly filled bar, where the gradient stops.
const QColor kBackground(200, 205, 220);

// A bar 510 pixels long has bands of exactly 2 pixels: band i covers pixels
// 2i and 2i + 1 and has the colour (255 - i, 0, i).
constexpr int kLength = 510;
// Extent of the client area across the bar; the pixel loop probes offsets 0, 10 and 19 of it.
constexpr int kThickness = 20;

// Maps a pixel index along the bar to its band's colour: along 0 and 1 give (255, 0, 0), along 509
// gives (1, 0, 254).
QColor BandColour(int along) {
    return QColor(255 - along / 2, 0, along / 2);
}

struct BarCase {
    const char* name;
    Qt::Orientation orientation;
    // Passed to SetRange(lower, upper) and then SetPos(pos), in that order.
    int lower, upper, pos;
    int edge; // where the background starts; kLength = full, 0 = empty bar
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const BarCase& c, std::ostream* os) {
    *os << c.name;
}

// Parameterised test names may hold only letters, digits and underscores, so every other character
// becomes '_'; "1 of 2" becomes "1_of_2". The cast keeps isalnum defined for bytes above 127.
std::string BarName(const ::testing::TestParamInfo<BarCase>& param) {
    std::string n = param.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

class GradientBar : public ::testing::TestWithParam<BarCase> {};

TEST_P(GradientBar, ShowsGradientUpToPositionThenBackground) {
    const BarCase& c = GetParam();
    CGradientProgressCtrl bar;
    bar.setOrientation(c.orientation);
    const bool vertical = c.orientation == Qt::Vertical;
    // The client area inside the border is kLength long.
    const int b = CGradientProgressCtrl::kBorder;
    // Adding the border on both sides puts the client area at b through b + kLength - 1 along the
    // bar, whichever way it lies.
    bar.resize(vertical ? QSize(kThickness + 2 * b, kLength + 2 * b)
                        : QSize(kLength + 2 * b, kThickness + 2 * b));
    bar.SetRange(c.lower, c.upper);
    bar.SetPos(c.pos);
    const QImage shown = Grab(bar);
    int wrong = 0;
    std::string first;
    // Only the first mismatch is kept for the message; the rest are just counted.
    for (int along = 0; along < kLength; ++along) {
        for (int across : {0, kThickness / 2, kThickness - 1}) {
            // For "1 of 3", 510 / 3 = 170 pixels are filled and the table expects the gradient to
            // end at 172, the end of band 85, which holds pixel 170.
            const QColor want = c.edge == 0      ? kEmpty
                                : along < c.edge ? BandColour(along)
                                                 : kBackground;
            const QColor got = vertical ? PixelAt(shown, b + across, b + along)
                                        : PixelAt(shown, b + along, b + across);
            // The post-increment compares the old count, so the message is written for the first
            // mismatch only while every mismatch is still counted.
            if (got != want && wrong++ == 0)
                first =
                    "at " + std::to_string(along) + ": " + Rgb(got) + " instead of " + Rgb(want);
        }
    }
    EXPECT_EQ(wrong, 0) << c.name << ", first " << first;
    // The border all round, untouched by the gradient and the background.
    const QRgb border = bar.palette().color(QPalette::Shadow).rgb();
    const QRect r = shown.rect();
    // Corner pixels are tested twice, once by each loop; a wrong corner therefore counts two.
    auto off = [&](int x, int y) { return shown.pixel(x, y) != border ? 1 : 0; };
    int wrongBorder = 0;
    for (int x = 0; x < r.width(); ++x)
        wrongBorder += off(x, 0) + off(x, r.height() - 1);
    for (int y = 0; y < r.height(); ++y)
        wrongBorder += off(0, y) + off(r.width() - 1, y);
    EXPECT_EQ(wrongBorder, 0) << c.name << ": border pixels of another colour";
}

// The edge values follow the rule in the note below: for "1 of 100" 5.1 pixels are filled and the
// band holding pixel 5 (pixels 4 and 5) ends at 6. Above the upper bound and on an empty range the
// bar is drawn empty, not full.
INSTANTIATE_TEST_SUITE_P(
    Positions, GradientBar,
    ::testing::Values(BarCase{"at lower bound", Qt::Horizontal, 0, 2, 0, 0},
                      BarCase{"below lower bound", Qt::Horizontal, 0, 2, -1, 0},
                      BarCase{"at upper bound", Qt::Horizontal, 0, 2, 2, kLength},
                      BarCase{"above upper bound", Qt::Horizontal, 0, 2, 3, 0},
                      // half: filled 255 pixels, the band that passes it ends at 256
                      BarCase{"1 of 2", Qt::Horizontal, 0, 2, 1, 256},
                      BarCase{"half of 10..12", Qt::Horizontal, 10, 12, 11, 256},
                      BarCase{"half of -2..0", Qt::Horizontal, -2, 0, -1, 256},
                      BarCase{"1 of 3", Qt::Horizontal, 0, 3, 1, 172},
                      BarCase{"2 of 3", Qt::Horizontal, 0, 3, 2, 342},
                      BarCase{"1 of 100", Qt::Horizontal, 0, 100, 1, 6},
                      BarCase{"empty range", Qt::Horizontal, 5, 5, 5, 0},
                      BarCase{"vertical, empty", Qt::Vertical, 0, 2, 0, 0},
                      BarCase{"vertical, 1 of 2 from the top", Qt::Vertical, 0, 2, 1, 256},
                      BarCase{"vertical, full", Qt::Vertical, 0, 2, 2, kLength}),
    BarName);

// The default range is 0..100, with a step of 10 and a position of 0.
TEST(GradientProgressCtrl, StartsWithItsDefaults) {
    CGradientProgressCtrl bar;
    EXPECT_EQ(bar.GetLower(), 0);
    EXPECT_EQ(bar.GetUpper(), 100);
    EXPECT_EQ(bar.GetStep(), 10);
    EXPECT_EQ(bar.GetPos(), 0);
}

// After SetRange(1, 2) the position moves to the new lower bound 1, so the bar is empty. With a
// one-pixel border, x = kLength is the last client pixel, and it shows kEmpty.
TEST(GradientProgressCtrl, SetRangeMovesPositionToLowerBound) {
    CGradientProgressCtrl bar;
    bar.resize(kLength + 2, kThickness + 2); // a client area kLength long inside the border
    bar.SetRange(0, 4);
    bar.SetPos(3);
    bar.SetRange(1, 2);
    EXPECT_EQ(bar.GetPos(), 1);
    EXPECT_EQ(bar.GetUpper(), 2);
    const QImage shown = Grab(bar);
    EXPECT_EQ(PixelAt(shown, kLength, 1), kEmpty);
}

// With step 1 from 0 in 0..2: at 1 the last pixel is background; at 2 it is the final band colour;
// at 3 and 4 the position keeps climbing past the upper bound and the whole bar, first pixel
// included, shows kEmpty.
TEST(GradientProgressCtrl, StepItGoesPastUpperBoundAndEmptiesTheBar) {
    CGradientProgressCtrl bar;
    bar.resize(kLength + 2, kThickness + 2); // a client area kLength long inside the border
    bar.SetRange(0, 2);
    bar.SetStep(1);
    struct Step {
        int pos;
        QColor last; // the bar's last pixel
        QColor first;
    };
    for (const Step& s : {Step{1, kBackground, QColor(255, 0, 0)},
                          Step{2, BandColour(kLength - 1), QColor(255, 0, 0)},
                          Step{3, kEmpty, kEmpty}, Step{4, kEmpty, kEmpty}}) {
        bar.StepIt();
        EXPECT_EQ(bar.GetPos(), s.pos);
        const QImage shown = Grab(bar);
        EXPECT_EQ(PixelAt(shown, kLength, 5), s.last) << "pos " << s.pos;
        EXPECT_EQ(PixelAt(shown, 1, 5), s.first) << "pos " << s.pos;
    }
}

// The first step takes the position from 0 to INT_MAX; the second must leave it at INT_MAX rather
// than wrap to a negative value.
TEST(GradientProgressCtrl, StepItDoesNotOverflow) {
    CGradientProgressCtrl bar;
    bar.SetRange(0, 2);
    bar.SetStep(INT_MAX);
    bar.StepIt();
    bar.StepIt();
    EXPECT_EQ(bar.GetPos(), INT_MAX);
}

// More than ten near-white pixels is taken as drawn text. The percentage must be absent when
// switched off, and also when the bar is empty (pos 0), even if it is switched on.
TEST(GradientProgressCtrl, PercentageShowsOnlyWhenSwitchedOnAndNotWhenEmpty) {
    struct Case {
        bool show;
        int pos;
        bool expectText;
    };
    for (const Case& c : {Case{false, 1, false}, Case{true, 1, true}, Case{true, 0, false}}) {
        CGradientProgressCtrl bar;
        bar.resize(kLength, 40);
        QFont font;
        font.setPixelSize(20);
        bar.setFont(font);
        bar.SetRange(0, 2);
        bar.SetPos(c.pos);
        bar.SetShowPercent(c.show);
        const QImage shown = Grab(bar);
        const int white = CountPixels(shown, shown.rect(), [](QColor px) {
            return px.red() > 240 && px.green() > 240 && px.blue() > 240;
        });
        EXPECT_EQ(white > 10, c.expectText) << "show " << c.show << " pos " << c.pos;
    }
}

TEST(GradientProgressCtrl, PercentTextIsThreeWideWithoutDecimals) {
    struct Case {
        float percent;
        const char* text;
    };
    for (const Case& c : {Case{0.0f, "  0 %"}, Case{50.0f, " 50 %"}, Case{100.0f, "100 %"},
                          Case{33.4f, " 33 %"}, Case{66.6f, " 67 %"}, Case{5.0f, "  5 %"}})
        EXPECT_EQ(CGradientProgressCtrl::PercentText(c.percent).toStdString(), c.text);
}

// The off-screen buffer covers the clipping box only, uses the target's
// coordinates and reaches the target in one copy at the end.
TEST(MemDC, DrawsOffScreenAndCopiesClipBoxAtTheEnd) {
    // The clip box 10,12 20x16 covers x 10..29 and y 12..27; the probes check both of its corners
    // and one pixel just outside each edge.
    QImage target(40, 40, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter dc(&target);
        dc.setClipRect(QRect(10, 12, 20, 16));
        CMemDC mem(&dc);
        EXPECT_TRUE(mem.IsMemoryDC());
        EXPECT_EQ(mem.Area(), QRect(10, 12, 20, 16));
        mem->fillRect(QRect(0, 0, 40, 40), Qt::red);
        // Drawn at the target's own coordinates, so after the copy this pixel lands at (10, 12),
        // the clip box's top-left corner.
        mem->fillRect(QRect(10, 12, 1, 1), Qt::blue);
        // Still white while the CMemDC exists: the drawing reaches the target only when the object
        // is destroyed at the end of the scope.
        EXPECT_EQ(target.pixelColor(20, 20), QColor(Qt::white)) << "drawn before the copy";
    }
    EXPECT_EQ(target.pixelColor(10, 12), QColor(Qt::blue));
    EXPECT_EQ(target.pixelColor(29, 27), QColor(Qt::red));
    for (const QPoint& outside : {QPoint(9, 20), QPoint(30, 20), QPoint(20, 11), QPoint(20, 28)})
        EXPECT_EQ(target.pixelColor(outside), QColor(Qt::white))
            << outside.x() << "," << outside.y();
}

// Without a clip rectangle, Area is the whole target, and a fill of that area covers every target
// pixel once copied.
TEST(MemDC, WithoutClipCoversTheWholeTarget) {
    QImage target(30, 20, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter dc(&target);
        CMemDC mem(&dc);
        EXPECT_EQ(mem.Area(), QRect(0, 0, 30, 20));
        mem->fillRect(QRect(0, 0, 30, 20), Qt::green);
    }
    EXPECT_EQ(CountPixels(target, target.rect(), [](QColor c) { return c != QColor(Qt::green); }),
              0);
}

} // namespace

namespace {

// A painter with no device gets no buffer: both operators hand back the given painter itself and
// Area is a null rectangle.
TEST(MemDC, PainterWithoutDeviceIsDrawnOnDirectly) {
    QPainter idle; // never begun: no device
    CMemDC mem(&idle);
    EXPECT_FALSE(mem.IsMemoryDC());
    EXPECT_EQ(&*mem, &idle);
    EXPECT_EQ(mem.operator->(), &idle);
    EXPECT_TRUE(mem.Area().isNull());
}

} // namespace
