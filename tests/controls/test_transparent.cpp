/*
 * Tests a label that draws only its text and lets its parent's background show through. The
 * fixture puts it on a green parent while giving the label itself a magenta palette, so magenta in
 * a grab means the label filled its own background. Tests grab the parent and check that only
 * green and text pixels appear, and that colour and font setters take effect. They also check that
 * shorter new text leaves nothing of the old in the window's backing store, whichever setter is
 * used, that style bits map to draw flags, and that left, centre and right styles move the ink.
 */
#include "RenderProbe.h"

#include "controls/ColorRef.h"
#include "controls/DialogFace.h"
#include "controls/TransparentStatic.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using TS = CTransparentStatic;

const QColor kGreen(0, 160, 0);

// A green parent; the label's own palette is magenta, which must never show.
class TransparentTest : public ::testing::Test {
protected:
    void SetUp() override {
        QPalette pal = parent.palette();
        pal.setColor(QPalette::Window, kGreen);
        parent.setPalette(pal);
        // Without this the parent would not fill its Window colour and the green could not be
        // seen.
        parent.setAutoFillBackground(true);
        parent.resize(320, 80);
        label = new CTransparentStatic(&parent);
        QPalette own = label->palette();
        own.setColor(QPalette::Window, Qt::magenta);
        own.setColor(QPalette::Base, Qt::magenta);
        label->setPalette(own);
        label->setGeometry(10, 10, 280, 40);
        // Later tests rely on this height: SetTextFont(nullptr) must leave 24.
        label->SetFontHeight(24);
    }
    QWidget parent;
    CTransparentStatic* label = nullptr;
};

TEST_F(TransparentTest, ParentBackgroundShowsBetweenTheLetters) {
    label->SetWindowText(QStringLiteral("IP地址：WMW"));
    const QImage img = Grab(parent);
    const QRect area = label->geometry();
    // Black text on green: every pixel, blends included, has no red or blue.
    EXPECT_EQ(CountPixels(img, area, [](QColor c) { return c.red() != 0 || c.blue() != 0; }), 0)
        << "the label painted something other than its text";
    // More green than ten full rows of the label: the background is visible around the letters.
    EXPECT_GT(CountPixels(img, area, [](QColor c) { return c == kGreen; }), area.width() * 10)
        << "the background is not visible around the text";
    EXPECT_GT(CountPixels(img, area, [](QColor c) { return c.green() < 40; }), 30) << "no text";
}

TEST_F(TransparentTest, DrawsTextInItsColour) {
    label->SetTextColor(RGB(200, 0, 200));
    label->SetWindowText(QStringLiteral("WMW"));
    const QImage img = Grab(parent);
    // Exact text colour, so only solid glyph pixels count, not blends with the green.
    EXPECT_GT(
        CountPixels(img, label->geometry(), [](QColor c) { return c == QColor(200, 0, 200); }), 20);
}

struct SetterCase {
    const char* name;
    // The setter under test, so the same repaint test covers SetWindowText and setText.
    std::function<void(CTransparentStatic*, const QString&)> set;
};

void PrintTo(const SetterCase& c, std::ostream* os) {
    *os << c.name;
}

class TransparentRetext : public TransparentTest,
                          public ::testing::WithParamInterface<SetterCase> {};

// Looks at the window's backing store, where only incremental repaints land:
// a label that did not have its parent repaint beneath it would leave the old
// letters there.
TEST_P(TransparentRetext, ShorterTextLeavesNoTraceOfTheLonger) {
    label->SetWindowText(QStringLiteral("WWWWWWWWWWWW"));
    ASSERT_TRUE(ShowAndWait(parent));
    const QRect area = label->geometry();
    // Dark pixels from 60 columns in, where only the long text reaches.
    auto longText = [&](const QImage& image) {
        return CountPixels(image, area.adjusted(60, 0, 0, 0),
                           [](QColor c) { return c.green() < 40; });
    };
    // Dark pixels in the first 30 columns, where "I" lands.
    auto newText = [&](const QImage& image) {
        return CountPixels(image, QRect(area.topLeft(), QSize(30, area.height())),
                           [](QColor c) { return c.green() < 40; });
    };
    // Any non-green pixel from column 30 on is left over from the old text.
    auto remains = [&](const QImage& image) {
        return CountPixels(image, area.adjusted(30, 0, 0, 0), [](QColor c) { return c != kGreen; });
    };
    // Waits until the first paint has reached the backing store; the assertion after it fails if
    // it never does.
    SettleUntil([&] { return longText(Backing(parent)) > 50; });
    ASSERT_GT(longText(Backing(parent)), 50) << "the long text is not on screen to begin with";

    // The setter under test replaces twelve letters with one.
    GetParam().set(label, QStringLiteral("I"));
    // Until the repaints have landed; remains of the old text never go.
    SettleUntil([&] {
        const QImage image = Backing(parent);
        return remains(image) == 0 && newText(image) > 5;
    });
    const QImage after = Backing(parent);
    EXPECT_EQ(remains(after), 0) << GetParam().name << ": remains of the old text";
    EXPECT_GT(newText(after), 5) << "the new text is missing";
}

INSTANTIATE_TEST_SUITE_P(
    Setters, TransparentRetext,
    ::testing::Values(SetterCase{"SetWindowText",
                                 [](TS* l, const QString& text) { l->SetWindowText(text); }},
                      SetterCase{"setText", [](TS* l, const QString& text) { l->setText(text); }}));

// The requested height becomes the font's pixel size, and the family is kDialogFace.
TEST_F(TransparentTest, FontHeightGivesTheArialTwinOfThatPixelSize) {
    label->SetFontHeight(15);
    EXPECT_EQ(label->font().pixelSize(), 15);
    EXPECT_EQ(label->font().family(), QString::fromLatin1(kDialogFace));
    EXPECT_EQ(label->font().weight(), QFont::Normal);
    EXPECT_TRUE(RendersWithRealGlyphs(QStringLiteral("IP地址："), label->font()))
        << "no font with these characters (install a CJK font)";
}

// A null pointer leaves the 24-pixel font from SetUp in place; a given font is used with its own
// pixel size.
TEST_F(TransparentTest, SetTextFontIgnoresNullAndUsesGivenFont) {
    label->SetTextFont(nullptr);
    EXPECT_EQ(label->font().pixelSize(), 24);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(31);
    label->SetTextFont(&font);
    EXPECT_EQ(label->font().pixelSize(), 31);
}

struct StyleCase {
    DWORD style;
    unsigned flags;
};

void PrintTo(const StyleCase& c, std::ostream* os) {
    *os << "style 0x" << std::hex << c.style;
}

class TransparentStyle : public ::testing::TestWithParam<StyleCase> {};

// Plain alignment styles add DT_WORDBREAK. SS_CENTERIMAGE gives single-line vertical centring
// without it, and so do the ellipsis styles. Bits 0x4 and 0x8 give no flags at all, not even word
// break.
TEST_P(TransparentStyle, StyleBitsGiveDrawFlags) {
    EXPECT_EQ(TS::DrawFlagsFromStyle(GetParam().style), GetParam().flags)
        << std::hex << GetParam().style;
}

INSTANTIATE_TEST_SUITE_P(
    Styles, TransparentStyle,
    ::testing::Values(StyleCase{TS::SS_LEFT, TS::DT_WORDBREAK},
                      StyleCase{TS::SS_CENTER, TS::DT_CENTER | TS::DT_WORDBREAK},
                      StyleCase{TS::SS_RIGHT, TS::DT_RIGHT | TS::DT_WORDBREAK},
                      StyleCase{TS::SS_CENTERIMAGE, TS::DT_VCENTER | TS::DT_SINGLELINE},
                      StyleCase{TS::SS_NOPREFIX, TS::DT_NOPREFIX | TS::DT_WORDBREAK},
                      StyleCase{TS::SS_ENDELLIPSIS, TS::DT_WORD_ELLIPSIS | TS::DT_END_ELLIPSIS},
                      StyleCase{TS::SS_PATHELLIPSIS, TS::DT_WORD_ELLIPSIS | TS::DT_PATH_ELLIPSIS},
                      StyleCase{TS::SS_WORDELLIPSIS,
                                TS::DT_WORD_ELLIPSIS | TS::DT_END_ELLIPSIS | TS::DT_PATH_ELLIPSIS},
                      StyleCase{0x4, 0}, StyleCase{0x8, 0},
                      StyleCase{TS::SS_RIGHT | TS::SS_CENTERIMAGE | TS::SS_NOPREFIX,
                                TS::DT_RIGHT | TS::DT_VCENTER | TS::DT_SINGLELINE |
                                    TS::DT_NOPREFIX}));

// Returns the first and last columns, from the label's left edge, that hold dark ink. In the
// 280-pixel label, left starts before 10, centre's midpoint lies within 10 of 140, and right ends
// beyond 270.
TEST_F(TransparentTest, PlacementFollowsStyle) {
    label->setText(QStringLiteral("II"));
    auto inkColumns = [&](DWORD style) {
        label->SetStaticStyle(style);
        const QImage img = Grab(parent);
        const QRect area = label->geometry();
        int first = -1, last = -1;
        for (int x = area.left(); x <= area.right(); ++x)
            if (CountPixels(img, QRect(x, area.top(), 1, area.height()),
                            [](QColor c) { return c.green() < 40; }) > 0) {
                if (first < 0)
                    first = x - area.left();
                last = x - area.left();
            }
        return std::pair{first, last};
    };
    const auto left = inkColumns(TS::SS_LEFT);
    const auto centre = inkColumns(TS::SS_CENTER);
    const auto right = inkColumns(TS::SS_RIGHT);
    EXPECT_LT(left.first, 10);
    EXPECT_NEAR((centre.first + centre.second) / 2, 140, 10);
    EXPECT_GT(right.second, 270);
}

} // namespace
