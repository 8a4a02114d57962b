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
#include <QTextLayout>
#include <QTextTable>
#include <QUrl>

#include <algorithm>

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
        // The header row again on every page the table runs over.
        format.setHeaderRowCount(1);
        table->setFormat(format);
    }
}

// One top-level piece of the document: a block or a table.
struct Piece {
    QTextBlock block;
    QTextTable* table = nullptr;
};

QList<Piece> Pieces(QTextDocument& doc) {
    QList<Piece> pieces;
    for (auto it = doc.rootFrame()->begin(); !it.atEnd(); ++it) {
        if (QTextFrame* frame = it.currentFrame()) {
            if (auto* table = qobject_cast<QTextTable*>(frame))
                pieces.push_back({QTextBlock(), table});
        } else if (it.currentBlock().isValid()) {
            pieces.push_back({it.currentBlock(), nullptr});
        }
    }
    return pieces;
}

// Where a block's first and last lines sit: a line that would cross a page
// end is moved to the next page, which the block's own rectangle hides.
QPair<double, double> LinesOf(const QTextDocument& doc, const QTextBlock& block) {
    const QRectF rect = doc.documentLayout()->blockBoundingRect(block);
    const QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() == 0)
        return {rect.top(), rect.bottom()};
    // The rectangle starts at the block's place; its lines are offset from
    // there (a line moved to the next page by its own offset).
    const double origin = rect.top();
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    return {origin + layout->lineAt(0).y(), origin + last.y() + last.height()};
}

// The top of the first line and the bottom of the last line of a piece.
QPair<double, double> Extent(const QTextDocument& doc, const Piece& piece) {
    if (!piece.table)
        return LinesOf(doc, piece.block);
    const QTextTable* t = piece.table;
    double top = LinesOf(doc, t->cellAt(0, 0).firstCursorPosition().block()).first;
    double bottom = top;
    for (int c = 0; c < t->columns(); ++c) {
        const QTextBlock last = t->cellAt(t->rows() - 1, c).lastCursorPosition().block();
        bottom = std::max(bottom, LinesOf(doc, last).second);
    }
    return {top, bottom};
}

int PageAt(double y, double pageHeight) {
    return int(y / pageHeight);
}

// A heading or a line that ends in a colon introduces what follows (a
// picture, a table, a list) and goes to the page where that begins.
bool KeepsWithNext(const QTextBlock& block) {
    if (block.blockFormat().headingLevel() > 0)
        return true;
    const QString text = block.text().trimmed();
    return text.endsWith(QLatin1Char(':')) || text.endsWith(QChar(0xFF1A));
}

void BreakBefore(const Piece& piece) {
    if (piece.table) {
        QTextTableFormat format = piece.table->format();
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        piece.table->setFormat(format);
        return;
    }
    QTextCursor cursor(piece.block);
    QTextBlockFormat format = piece.block.blockFormat();
    format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    cursor.setBlockFormat(format);
}

// Moves pieces to the next page until no introduction is left at the foot
// of a page without what it introduces, and no table shorter than half a
// page is cut in two (a longer one repeats its header row on each page).
void KeepTogether(QTextDocument& doc, double pageHeight) {
    QSet<int> stuck; // breaks that cannot help: the piece already starts a page
    for (int round = 0; round < 200; ++round) {
        const QList<Piece> pieces = Pieces(doc);
        int move = -1;
        for (int i = 0; i < pieces.size() && move < 0; ++i) {
            if (stuck.contains(i))
                continue;
            const QPair<double, double> here = Extent(doc, pieces[i]);
            bool apart = false;
            if (pieces[i].table) {
                const bool cut =
                    PageAt(here.first, pageHeight) != PageAt(here.second - 1, pageHeight);
                apart = cut && here.second - here.first < pageHeight / 2;
            } else if (i + 1 < pieces.size() && KeepsWithNext(pieces[i].block)) {
                const double next = Extent(doc, pieces[i + 1]).first;
                apart = PageAt(here.second - 1, pageHeight) < PageAt(next, pageHeight);
            }
            if (!apart)
                continue;
            // An introduction goes along with what it introduces.
            int first = i;
            while (first > 0 && !pieces[first - 1].table && KeepsWithNext(pieces[first - 1].block))
                --first;
            const double top = Extent(doc, pieces[first]).first;
            if (first == 0 || top - PageAt(top, pageHeight) * pageHeight < pageHeight * 0.02) {
                stuck.insert(i);
                continue;
            }
            move = first;
        }
        if (move < 0)
            return;
        BreakBefore(pieces[move]);
        // The layout catches up lazily, part by part: lay the whole document
        // out again before the next look at where things are.
        doc.markContentsDirty(0, doc.characterCount());
        doc.pageCount();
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
    KeepTogether(doc, page.height());
    for (const Piece& piece : Pieces(doc)) {
        const QPair<double, double> extent = Extent(doc, piece);
        const QString text = piece.table
                                 ? piece.table->cellAt(0, 0).firstCursorPosition().block().text()
                                 : piece.block.text();
        result.placed.push_back({text, PageAt(extent.first, page.height()) + 1,
                                 PageAt(extent.second - 1, page.height()) + 1,
                                 piece.table != nullptr});
    }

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
