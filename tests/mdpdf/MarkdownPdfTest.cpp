// Markdown with Chinese and Latin text rendered to PDF: the file has its pages
// and carries its fonts, and only the pinned ones.
#include "tools/mdpdf/MarkdownPdf.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

PdfFonts PinnedFonts() {
    PdfFonts fonts;
    fonts.files = QString::fromUtf8(KX507_FONT_FILES).split(QLatin1Char('|'));
    fonts.text = {QStringLiteral("Liberation Sans"), QStringLiteral("WenQuanYi Zen Hei")};
    fonts.code = {QStringLiteral("Liberation Mono"), QStringLiteral("WenQuanYi Zen Hei Mono")};
    return fonts;
}

// What the PDF file says about itself, read from its uncompressed objects.
struct PdfFacts {
    int pages = 0;
    QSet<QString> fonts; // base font names without the subset tag
    int descriptors = 0; // font descriptors
    int embedded = 0;    // font programs attached to descriptors
    int images = 0;
};

PdfFacts Inspect(const QByteArray& pdf) {
    PdfFacts facts;
    const QString text = QString::fromLatin1(pdf);
    facts.pages = int(text.count(QRegularExpression(QStringLiteral("/Type\\s*/Page(?![a-zA-Z])"))));
    auto it = QRegularExpression(QStringLiteral("/BaseFont\\s*/(?:[A-Z]{6}\\+)?([^\\s/\\]>]+)"))
                  .globalMatch(text);
    while (it.hasNext())
        facts.fonts.insert(it.next().captured(1));
    facts.descriptors =
        int(text.count(QRegularExpression(QStringLiteral("/Type\\s*/FontDescriptor"))));
    facts.images = int(text.count(QRegularExpression(QStringLiteral("/Subtype\\s*/Image"))));
    facts.embedded = int(text.count(QRegularExpression(QStringLiteral("/FontFile[23]?\\s"))));
    return facts;
}

class MarkdownPdf : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    MarkdownPdfJob Job(const QString& markdown) const {
        MarkdownPdfJob job;
        job.markdown = markdown;
        job.baseDir = m_dir.path();
        job.output = m_dir.filePath(QStringLiteral("out.pdf"));
        job.title = QStringLiteral("test");
        job.fonts = PinnedFonts();
        return job;
    }
    QByteArray Output() const {
        QFile f(m_dir.filePath(QStringLiteral("out.pdf")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
};

TEST_F(MarkdownPdf, ChineseAndLatinTextCarryBothPinnedFontsEmbedded) {
    QImage picture(800, 300, QImage::Format_RGB32); // wider than the column
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(m_dir.filePath(QStringLiteral("pic.png"))));

    const MarkdownPdfResult r = RenderMarkdownPdf(
        Job(QStringLiteral("# 使用说明书 User Manual\n\n"
                           "连接切换器 connect the switcher.\n\n"
                           "| 提示 | message |\n|---|---|\n| 不能打开USB | Unable to Open USB |\n\n"
                           "Code: `kx507ctl --net 127.0.0.1 status`\n\n"
                           "    kx507ctl 代码\n\n"
                           "![窗口 window](pic.png)\n")));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.pages, 1);

    const QByteArray pdf = Output();
    ASSERT_TRUE(pdf.startsWith("%PDF-"));
    const PdfFacts facts = Inspect(pdf);
    EXPECT_EQ(facts.pages, 1);
    EXPECT_EQ(facts.images, 1);
    EXPECT_TRUE(facts.fonts.contains(QStringLiteral("LiberationSans")))
        << QStringList(facts.fonts.values()).join(' ').toStdString();
    EXPECT_TRUE(facts.fonts.contains(QStringLiteral("WenQuanYiZenHei")));
    EXPECT_TRUE(facts.fonts.contains(QStringLiteral("LiberationMono")));
    EXPECT_TRUE(facts.fonts.contains(QStringLiteral("WenQuanYiZenHeiMono")));
    // No other font of the machine stood in, and every font travels in the file.
    for (const QString& font : facts.fonts)
        EXPECT_TRUE(font.startsWith(QLatin1String("Liberation")) ||
                    font.startsWith(QLatin1String("WenQuanYi")))
            << font.toStdString();
    EXPECT_GT(facts.descriptors, 0);
    EXPECT_EQ(facts.embedded, facts.descriptors);
}

TEST_F(MarkdownPdf, LongTextRunsOverPagesAndEachIsInTheFile) {
    QString markdown = QStringLiteral("# 说明 Manual\n\n");
    for (int i = 0; i < 120; ++i)
        markdown +=
            QStringLiteral("第 %1 段：切换器把输出 C 接到输入 A 或 B. Paragraph %1.\n\n").arg(i);
    const MarkdownPdfResult r = RenderMarkdownPdf(Job(markdown));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_GE(r.pages, 2);
    EXPECT_EQ(Inspect(Output()).pages, r.pages);
}

// Wherever the page ends fall, a line that introduces a picture or a table
// is on the page where that begins, a heading is not left at a page's foot,
// and a short table is not cut in two.
TEST_F(MarkdownPdf, IntroductionsStayWithWhatTheyIntroduce) {
    QImage picture(800, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(m_dir.filePath(QStringLiteral("pic.png"))));
    QString table = QStringLiteral("| command | does |\n|---|---|\n");
    for (int row = 0; row < 8; ++row)
        table += QStringLiteral("| `cmd%1` | does thing %1 |\n").arg(row);
    for (int filler = 20; filler <= 70; filler += 2) {
        QString markdown = QStringLiteral("# Manual\n\n");
        for (int i = 0; i < filler; ++i)
            markdown += QStringLiteral("Filler paragraph %1.\n\n").arg(i);
        markdown += QStringLiteral("The window, not connected:\n\n![The window](pic.png)\n\n"
                                   "## The commands\n\nThe table of commands:\n\n") +
                    table + QStringLiteral("\nAfter the table.\n");
        const MarkdownPdfResult r = RenderMarkdownPdf(Job(markdown));
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        const QList<PlacedPiece>& p = r.placed;
        auto at = [&](const QString& text) {
            for (int i = 0; i < p.size(); ++i)
                if (p[i].text == text)
                    return i;
            return -1;
        };
        const int caption = at(QStringLiteral("The window, not connected:"));
        const int heading = at(QStringLiteral("The commands"));
        const int intro = at(QStringLiteral("The table of commands:"));
        ASSERT_TRUE(caption >= 0 && heading >= 0 && intro >= 0) << filler;
        ASSERT_TRUE(caption + 1 < p.size() && intro + 1 < p.size()) << filler;
        EXPECT_EQ(p[caption].lastPage, p[caption + 1].firstPage) << "picture, filler " << filler;
        EXPECT_EQ(p[heading].lastPage, p[heading + 1].firstPage) << "heading, filler " << filler;
        ASSERT_TRUE(p[intro + 1].table) << filler;
        EXPECT_EQ(p[intro].lastPage, p[intro + 1].firstPage) << "table intro, filler " << filler;
        EXPECT_EQ(p[intro + 1].firstPage, p[intro + 1].lastPage) << "table, filler " << filler;
        EXPECT_EQ(r.pages, Inspect(Output()).pages);
    }
}

struct FailureCase {
    const char* name;
    const char* markdown;
    const char* missingFontFile; // replaces the font files, or nullptr
    const char* extraFamily;     // a family asked for that no file brings, or nullptr
    const char* errorPart;
};

class MarkdownPdfFailure : public MarkdownPdf, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MarkdownPdfFailure, FailsWithAReasonAndWritesNothing) {
    const FailureCase& c = GetParam();
    MarkdownPdfJob job = Job(QString::fromUtf8(c.markdown));
    if (c.missingFontFile)
        job.fonts.files = {m_dir.filePath(QString::fromLatin1(c.missingFontFile))};
    if (c.extraFamily)
        job.fonts.text.prepend(QString::fromLatin1(c.extraFamily));
    const MarkdownPdfResult r = RenderMarkdownPdf(job);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.contains(QString::fromLatin1(c.errorPart))) << r.error.toStdString();
    EXPECT_FALSE(QFile::exists(job.output));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkdownPdfFailure,
    ::testing::Values(
        FailureCase{"MissingPicture", "text\n\n![a picture](nowhere.png)\n", nullptr, nullptr,
                    "nowhere.png"},
        // The reader would leave it out without a word.
        FailureCase{"PictureWithoutText", "text\n\n![](pic.png)\n", nullptr, nullptr, "pic.png"},
        FailureCase{"MissingFontFile", "text\n", "no-such-font.ttf", nullptr, "no-such-font.ttf"},
        // A family found only through the machine's font configuration.
        FailureCase{"FamilyFromNoFile", "text\n", nullptr, "DejaVu Sans", "DejaVu Sans"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
