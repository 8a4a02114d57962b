#include "app/DialogUnits.h"

#include <gtest/gtest.h>

namespace {

TEST(DialogUnits, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    };
    const Case cases[] = {
        {9, 6, 4, 14},    {10, 6, 4, 15},
        {7, 13, 8, 11},   {3, 13, 8, 5},
        {-9, 6, 4, -14},  {0, 6, 4, 0},
        {367, 6, 4, 551}, {1, 1, 2, 1},
        {1, 1, 3, 0},     {2000000, 2000, 4, 1000000000},
        {5, 5, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(DialogUnits, MapsEdgesSoThatNeighboursStillMeet) {
    const DialogBaseUnits base{6, 13};
    // Two boxes that meet at x = 9 + 168 = 177 units.
    const QRect left = MapDialogRect(QRect(9, 20, 168, 34), base);
    const QRect right = MapDialogRect(QRect(177, 20, 5, 34), base);
    EXPECT_EQ(left,
              QRect(14, 33, 252, 55)); // edges 13.5 -> 14, 265.5 -> 266; 32.5 -> 33, 87.75 -> 88
    EXPECT_EQ(left.x() + left.width(), right.x());
    // Mapping the size alone would give 2 x 2 here; the edges give 1 x 1.
    EXPECT_EQ(MapDialogRect(QRect(1, 1, 1, 1), base), QRect(2, 2, 1, 1));
    EXPECT_EQ(MapDialogSize(QSize(1, 1), base), QSize(2, 2));
    EXPECT_EQ(MapDialogSize(QSize(367, 242), base), QSize(551, 393));
}

TEST(DialogUnits, BaseUnitsFollowTheFont) {
    QFont small(QStringLiteral("Arial"));
    small.setPixelSize(11);
    QFont large(QStringLiteral("Arial"));
    large.setPixelSize(22);
    const DialogBaseUnits a = BaseUnitsOf(small);
    const DialogBaseUnits b = BaseUnitsOf(large);
    EXPECT_GT(a.cx, 0);
    EXPECT_GT(a.cy, 0);
    EXPECT_GT(b.cx, a.cx);
    EXPECT_GT(b.cy, a.cy);
    // An average letter is narrower than a line is high.
    EXPECT_LT(a.cx, a.cy);
}

} // namespace
