#include "MarkdownPdf.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QTextTable>
#include <QUrl>

namespace {

constexpr int kResolution = 300; // device pixels per inch of the PDF's layout
constexpr double kMarginMm = 20.0;
constexpr double kScreenDpi = 96.0; // pictures are sized as on a 96-dpi screen

// Loads the font files; the families they bring, or an error.
bool LoadFonts(const PdfFonts& fonts, QSet<QString>& families, QString& error) {
    for (const QString& file : fonts.files) {
        const int id = QFontDatabase::addApplicationFont(file);
        if (id < 0) {
            error = QStringLiteral("cannot load font file %1").arg(file);
            return false;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            families.insert(family);
    }
    // Every family asked for must come from the given files: no other font
    // of the machine may stand in for it.
    for (const QStringList* list : {&fonts.text, &fonts.code}) {
        for (const QString& family : *list) {
            if (!families.contains(family)) {
                error = QStringLiteral("font family %1 is in none of the font files").arg(family);
                return false;
            }
        }
    }
    return true;
}

bool IsCode(const QTextCharFormat& format, const QTextBlock& block) {
    return format.fontFixedPitch() ||
           block.blockFormat().hasProperty(QTextFormat::BlockCodeFence) ||
           block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage);
}

// Gives every piece of text the pinned families, and every picture its image
// (loaded from baseDir) and a width that fits the text column.
bool PinFormats(QTextDocument& doc, const MarkdownPdfJob& job, double columnPx, QString& error) {
    const QDir base(job.baseDir);
    QTextCursor cursor(&doc);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            QTextCharFormat format = fragment.charFormat();
            if (format.isImageFormat()) {
                QTextImageFormat image = format.toImageFormat();
                const QString name = image.name();
                const QImage picture(base.filePath(name));
                if (picture.isNull()) {
                    error = QStringLiteral("cannot read picture %1").arg(base.filePath(name));
                    return false;
                }
                doc.addResource(QTextDocument::ImageResource, QUrl(name), picture);
                if (picture.width() > columnPx) {
                    image.setWidth(columnPx);
                    image.setHeight(columnPx * picture.height() / picture.width());
                }
                format = image;
            }
            format.setFontFamilies(IsCode(format, block) ? job.fonts.code : job.fonts.text);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
    return true;
}

// Tables: one thin ruled grid across the column, with room around the text.
void StyleTables(QTextDocument& doc) {
    for (QTextFrame* frame : doc.rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table)
            continue;
        QTextTableFormat format = table->format();
        format.setBorderCollapse(true);
        format.setBorder(1);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderBrush(Qt::darkGray);
        format.setCellPadding(3);
        format.setCellSpacing(0);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        format.setTopMargin(4);
        format.setBottomMargin(6);
        table->setFormat(format);
    }
}

} // namespace

namespace {

MarkdownPdfResult Render(const MarkdownPdfJob& job) {
    MarkdownPdfResult result;
    QSet<QString> families;
    if (!LoadFonts(job.fonts, families, result.error))
        return result;
    if (job.fonts.text.isEmpty() || job.fonts.code.isEmpty()) {
        result.error = QStringLiteral("no font families given");
        return result;
    }

    QPdfWriter writer(job.output);
    writer.setResolution(kResolution);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                          QPageLayout::Millimeter);
    writer.setTitle(job.title);
    writer.setCreator(QStringLiteral("kx507-mdpdf"));

    QFont font;
    font.setFamilies(job.fonts.text);
    font.setPointSizeF(job.pointSize);

    // The Markdown reader drops a picture whose alternative text is empty.
    const QRegularExpressionMatch bare =
        QRegularExpression(QStringLiteral("!\\[\\s*\\]\\(([^)]*)\\)")).match(job.markdown);
    if (bare.hasMatch()) {
        result.error = QStringLiteral("picture %1 needs an alternative text: ![text](%1)")
                           .arg(bare.captured(1));
        return result;
    }

    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.documentLayout()->setPaintDevice(&writer);
    doc.setMarkdown(job.markdown, QTextDocument::MarkdownDialectGitHub);

    const QRect area = writer.pageLayout().paintRectPixels(kResolution);
    const double columnPx = area.width() * kScreenDpi / kResolution;
    if (!PinFormats(doc, job, columnPx, result.error))
        return result;
    StyleTables(doc);

    // The bottom lines of each page hold its number.
    const QFontMetricsF metrics(font, &writer);
    const double footer = metrics.height() * 2;
    const QSizeF page(area.width(), area.height() - footer);
    doc.setPageSize(page);

    QPainter painter;
    if (!painter.begin(&writer)) {
        result.error = QStringLiteral("cannot write %1").arg(job.output);
        return result;
    }
    const int pages = doc.pageCount();
    for (int i = 0; i < pages; ++i) {
        if (i > 0)
            writer.newPage();
        painter.save();
        painter.translate(0, -i * page.height());
        doc.drawContents(&painter, QRectF(QPointF(0, i * page.height()), page));
        painter.restore();
        painter.setFont(font);
        painter.drawText(
            QRectF(0, area.height() - metrics.height(), area.width(), metrics.height()),
            Qt::AlignHCenter | Qt::AlignBottom, QString::number(i + 1));
    }
    if (!painter.end()) {
        result.error = QStringLiteral("cannot finish %1").arg(job.output);
        return result;
    }
    result.ok = true;
    result.pages = pages;
    return result;
}

} // namespace

MarkdownPdfResult RenderMarkdownPdf(const MarkdownPdfJob& job) {
    MarkdownPdfResult result = Render(job);
    // No half-written or stale file stays behind a failure.
    if (!result.ok)
        QFile::remove(job.output);
    return result;
}
