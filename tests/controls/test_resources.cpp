/*
 * Checks the bundled bitmap resources, the application icon and the hand cursor. Each picture in
 * the table must load at its size without an alpha channel. Its face, inside a bevel of frame
 * pixels, must hold enough pixels of its text colour and none of the other bright colours. Further
 * tests require paired pictures to differ in more than 50 pixels, larger variants to have taller
 * ink, text to stay a pixel clear of the bevel, and numbers outside the table to load as null.
 * BitmapImage and CountPixels come from RenderProbe.h.
 */
#include "RenderProbe.h"

#include "res/Resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// What the text of a picture must look like: its colour family on black.
enum class Ink { White, Orange, Grey, Red, Green };

// Each colour family is a box of channel ranges. Orange needs red above 220, green from 121 to 189
// and blue below 70. Grey needs three nearly equal channels between 100 and 200.
bool IsInk(Ink ink, const QColor& c) {
    const int r = c.red(), g = c.green(), b = c.blue();
    switch (ink) {
    case Ink::White:
        return r > 230 && g > 230 && b > 230;
    case Ink::Orange:
        return r > 220 && g > 120 && g < 190 && b < 70;
    case Ink::Grey:
        return r > 100 && r < 200 && std::abs(r - g) < 8 && std::abs(r - b) < 8;
    case Ink::Red:
        return r > 220 && g < 90 && b < 90;
    case Ink::Green:
        return g > 180 && r < 100 && b < 130;
    }
    // Reached only for a value outside the enum.
    return false;
}

struct PictureCase {
    unsigned id;
    QSize size;
    int frame; // bevel width to skip when looking for the text
    Ink ink;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << "picture " << c.id;
}

// The id alone is a valid test name, since it has only digits.
std::string PictureName(const ::testing::TestParamInfo<PictureCase>& param) {
    return std::to_string(param.param.id);
}

class Picture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Picture, HasItsSizeNoAlphaAndTextInItsColour) {
    const PictureCase& c = GetParam();
    const QPixmap pixmap = LoadBitmapResource(c.id);
    ASSERT_FALSE(pixmap.isNull()) << c.id;
    EXPECT_EQ(pixmap.size(), c.size) << c.id;
    EXPECT_FALSE(pixmap.hasAlphaChannel()) << c.id << " should be a 24-bit picture";

    const QImage img = BitmapImage(c.id);
    const QRect face = img.rect().adjusted(c.frame, c.frame, -c.frame, -c.frame);
    const int ink = CountPixels(img, face, [&](QColor px) { return IsInk(c.ink, px); });
    EXPECT_GT(ink, 40) << c.id << ": too little text of its colour";
    // Anything bright on the face is that colour or a blend of it with black.
    for (Ink other : {Ink::White, Ink::Orange, Ink::Red, Ink::Green}) {
        if (other == c.ink)
            continue;
        EXPECT_EQ(CountPixels(img, face, [&](QColor px) { return IsInk(other, px); }), 0)
            << c.id << " has ink of another colour";
    }
}

// Switch, help and connect picture sizes, shared by the table rows.
const QSize kSwitch(180, 132), kHelp(79, 43), kConnect(100, 36);

INSTANTIATE_TEST_SUITE_P(
    Table, Picture,
    ::testing::Values(
        PictureCase{133, kSwitch, 9, Ink::White}, PictureCase{134, kSwitch, 9, Ink::Orange},
        PictureCase{135, kSwitch, 9, Ink::Orange}, PictureCase{136, kSwitch, 9, Ink::White},
        PictureCase{137, kSwitch, 9, Ink::Orange}, PictureCase{138, kSwitch, 9, Ink::Orange},
        PictureCase{2000, kHelp, 4, Ink::Grey}, PictureCase{2001, kHelp, 4, Ink::Orange},
        PictureCase{2002, kHelp, 4, Ink::Orange}, PictureCase{2003, kHelp, 4, Ink::Grey},
        PictureCase{2004, kHelp, 4, Ink::Orange}, PictureCase{2005, kHelp, 4, Ink::Orange},
        PictureCase{2010, kConnect, 4, Ink::Grey}, PictureCase{2011, kConnect, 4, Ink::Red},
        PictureCase{2012, kConnect, 4, Ink::Green}, PictureCase{2013, kConnect, 4, Ink::Green},
        PictureCase{2014, kConnect, 4, Ink::Green}, PictureCase{2015, kConnect, 4, Ink::Red},
        PictureCase{2016, kConnect, 4, Ink::Red}, PictureCase{2020, kConnect, 4, Ink::Grey},
        PictureCase{2021, kConnect, 4, Ink::Red}, PictureCase{2022, kConnect, 4, Ink::Green},
        PictureCase{2023, kConnect, 4, Ink::Green}, PictureCase{2024, kConnect, 4, Ink::Green},
        PictureCase{2025, kConnect, 4, Ink::Red}, PictureCase{2026, kConnect, 4, Ink::Red}),
    PictureName);

// The bounding box of everything brighter than the black face.
QRect InkBox(unsigned id, int frame) {
    const QImage img = BitmapImage(id);
    QRect box;
    for (int y = frame; y < img.height() - frame; ++y)
        for (int x = frame; x < img.width() - frame; ++x) {
            const QColor c = img.pixelColor(x, y);
            // A pixel counts as ink when any channel is above 80; QRect's |= grows the box, which
            // stays empty if nothing counts.
            if (std::max({c.red(), c.green(), c.blue()}) > 80)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// Pictures that stand for different things must look different, or a mixed
// up number would go unseen.
struct DifferCase {
    const char* name;
    unsigned a, b;
};

class PicturesThatDiffer : public ::testing::TestWithParam<DifferCase> {};

TEST_P(PicturesThatDiffer, AreNotTheSameImage) {
    const QImage a = BitmapImage(GetParam().a);
    const QImage b = BitmapImage(GetParam().b);
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    // Sizes must match before the pictures are compared pixel by pixel; a mismatch stops the test.
    ASSERT_EQ(a.size(), b.size());
    // Not just a stray pixel: the text itself differs.
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    EXPECT_GT(differing, 50) << GetParam().a << " and " << GetParam().b;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PicturesThatDiffer,
    ::testing::Values(
        // the switch faces: A<->C against B<->C in each look
        DifferCase{"FaceNormal", 133, 136}, DifferCase{"FaceHover", 134, 137},
        DifferCase{"FacePressed", 135, 138},
        // connect against connected, and not connected against disconnect
        DifferCase{"ConnectZh", 2012, 2014}, DifferCase{"ConnectLargeZh", 2013, 2014},
        DifferCase{"NotConnectedDisconnectZh", 2011, 2015}, DifferCase{"ConnectEn", 2022, 2024},
        DifferCase{"ConnectLargeEn", 2023, 2024},
        DifferCase{"NotConnectedDisconnectEn", 2021, 2025},
        // hover against pressed, and the disabled look against normal
        DifferCase{"HoverPressedConnectZh", 2013, 2012},
        DifferCase{"HoverPressedDisconnectZh", 2016, 2015},
        DifferCase{"HoverPressedConnectEn", 2023, 2022},
        DifferCase{"HoverPressedDisconnectEn", 2026, 2025},
        DifferCase{"HoverPressedHelpZh", 2001, 2002}, DifferCase{"HoverPressedHelpEn", 2004, 2005},
        DifferCase{"DisabledNormalZh", 2010, 2011}, DifferCase{"DisabledNormalEn", 2020, 2021},
        // the languages
        DifferCase{"HelpLanguages", 2000, 2003}, DifferCase{"ConnectLanguages", 2011, 2021}),
    [](const auto& p) { return std::string(p.param.name); });

// The larger look needs a strictly taller ink box, and one at least as wide.
TEST(Pictures, LargerLookIsLargerThanItsPartner) {
    struct Pair {
        unsigned larger, smaller;
        int frame;
    };
    for (const Pair& p :
         {Pair{134, 133, 9}, Pair{134, 135, 9}, Pair{137, 138, 9}, Pair{2001, 2002, 4},
          Pair{2001, 2000, 4}, Pair{2004, 2005, 4}, Pair{2013, 2012, 4}, Pair{2016, 2015, 4},
          Pair{2023, 2022, 4}, Pair{2026, 2025, 4}}) {
        const QRect a = InkBox(p.larger, p.frame), b = InkBox(p.smaller, p.frame);
        EXPECT_GT(a.height(), b.height()) << p.larger << " vs " << p.smaller;
        EXPECT_GE(a.width(), b.width()) << p.larger << " vs " << p.smaller;
    }
}

TEST(Pictures, TextStaysClearOfTheFrame) {
    for (unsigned id : {133u,  134u,  135u,  136u,  137u,  138u,  2000u, 2001u, 2002u,
                        2003u, 2004u, 2005u, 2010u, 2011u, 2012u, 2013u, 2014u, 2015u,
                        2016u, 2020u, 2021u, 2022u, 2023u, 2024u, 2025u, 2026u}) {
        // The ids below 200 are the switch pictures, whose bevel is 9 pixels; all others have 4.
        const int frame = id < 200 ? 9 : 4;
        const QImage img = BitmapImage(id);
        const QRect face = img.rect().adjusted(frame, frame, -frame, -frame);
        const QRect ink = InkBox(id, frame);
        // Shrinking the face by one more pixel makes ink touching the bevel fail.
        EXPECT_TRUE(face.adjusted(1, 1, -1, -1).contains(ink))
            << id << ": text touches the frame, it may be cut";
    }
}

TEST(Pictures, LogoIsAnOpaquePictureOfItsSize) {
    const QPixmap logo = LoadBitmapResource(144);
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.size(), QSize(80, 85));
    EXPECT_FALSE(logo.hasAlphaChannel());
}

// Numbers just before, between and after the ranges the tables use.
TEST(Pictures, NumbersThatNameNoPictureGiveNull) {
    for (unsigned id : {0u, 1u, 128u, 132u, 139u, 145u, 1999u, 2006u, 2017u, 2027u, 99999u})
        EXPECT_TRUE(LoadBitmapResource(id).isNull()) << id;
}

// Each of 16, 32 and 48 must be among the icon's sizes.
TEST(AppIconTest, HasEverySize) {
    const QIcon icon = AppIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (int s : {16, 32, 48})
        EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
}

TEST(HandCursorTest, PointsWithTheFingertipAtTheHotSpot) {
    const QCursor cursor = HandCursor();
    ASSERT_EQ(cursor.shape(), Qt::BitmapCursor);
    // The hot spot must be an opaque pixel, on the hand; the three probed corners must be fully
    // transparent.
    EXPECT_EQ(cursor.hotSpot(), QPoint(5, 0));
    const QImage img = cursor.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(img.size(), QSize(32, 32));
    EXPECT_GT(qAlpha(img.pixel(5, 0)), 128) << "the hot spot is not on the hand";
    for (const QPoint& corner : {QPoint(31, 0), QPoint(31, 31), QPoint(0, 0)})
        EXPECT_EQ(qAlpha(img.pixel(corner)), 0) << corner.x() << "," << corner.y();
}

} // namespace
