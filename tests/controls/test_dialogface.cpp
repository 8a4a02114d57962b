// The window's face: Arial's metric twin by its own name, at a pixel size,
// with the Chinese face behind it for the glyphs it lacks.
#include "controls/DialogFace.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace {

struct FaceCase {
    const char* name;
    const char* asked;
    int pixels;
    const char* family; // what the font asks for first
    int pixelSize;
};

class TemplateFaces : public ::testing::TestWithParam<FaceCase> {};

TEST_P(TemplateFaces, AskForTheFaceByNameAtAPixelSize) {
    const FaceCase& c = GetParam();
    ASSERT_TRUE(QFontDatabase::hasFamily(kDialogFace)) << "scripts/deps.sh installs it";
    const QFont font = TemplateFont(QString::fromLatin1(c.asked), c.pixels);
    EXPECT_EQ(font.families(),
              (QStringList{QString::fromLatin1(c.family), QString::fromUtf8(kChineseFace)}));
    EXPECT_EQ(font.pixelSize(), c.pixelSize);
    EXPECT_EQ(font.pointSize(), -1) << "a point size would follow the desktop's font DPI";
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.italic());
    // Drawn in that face: fontconfig's "Arial" rule does not decide.
    EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(c.family));
    EXPECT_EQ(QFontInfo(font).pixelSize(), c.pixelSize);
}

INSTANTIATE_TEST_SUITE_P(Table, TemplateFaces,
                         ::testing::Values(FaceCase{"Arial", "Arial", 11, kDialogFace, 11},
                                           FaceCase{"AnyCase", "ARIAL", 15, kDialogFace, 15},
                                           FaceCase{"OtherInstalledFace", "DejaVu Sans", 12,
                                                    "DejaVu Sans", 12},
                                           FaceCase{"NoPixelsIsOne", "Arial", 0, kDialogFace, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DialogFace, ElevenPixelsGiveTheTemplatesMetrics) {
    const QFont font = DialogFaceFont();
    const QFontMetrics metrics(font);
    EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(kDialogFace));
    EXPECT_EQ(metrics.ascent() + metrics.descent(), 12);
    EXPECT_EQ(metrics.horizontalAdvance(
                  QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
              333);
}

TEST(DialogFace, ChineseGlyphsComeFromTheChineseFace) {
    QTextLayout layout(QStringLiteral("IP地址"), DialogFaceFont());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns())
        families << run.rawFont().familyName();
    families.sort();
    EXPECT_EQ(families,
              (QStringList{QString::fromLatin1(kDialogFace), QString::fromUtf8(kChineseFace)}));
}

TEST(DialogFace, PointsBecomePixelsAtNinetySixDotsPerInch) {
    struct Case {
        int tenths, pixels;
    };
    for (const Case& c : {Case{80, 11}, Case{90, 12}, Case{100, 13}, Case{125, 17}, Case{120, 16},
                          Case{0, 0}, Case{-100, -13}})
        EXPECT_EQ(PixelsOfTenthsOfPoint(c.tenths), c.pixels) << c.tenths;
}

TEST(DialogFace, MissingFaceGivesAnInstalledSubstitute) {
    const QString missing = QStringLiteral("KX507 No Such Face");
    ASSERT_FALSE(QFontDatabase::hasFamily(missing));
    const QString substitute = FaceOrSubstitute(missing, QStringLiteral("Arial"));
    EXPECT_NE(substitute, missing);
    EXPECT_TRUE(QFontDatabase::hasFamily(substitute)) << substitute.toStdString();
    EXPECT_EQ(FaceOrSubstitute(QString::fromLatin1(kDialogFace), QStringLiteral("Arial")),
              QString::fromLatin1(kDialogFace));
}

} // namespace
