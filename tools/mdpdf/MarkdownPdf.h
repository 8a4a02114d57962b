// Renders a Markdown text to a PDF file with fonts taken from given font files
// only, so the result looks the same on every machine that has those files.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct PdfFonts {
    // Font files; each is loaded into the process before rendering.
    QStringList files;
    // Families in the order of preference for each character: the first that
    // has a glyph draws it (e.g. a Latin family, then a Chinese one).
    QStringList text;
    QStringList code;
};

struct MarkdownPdfJob {
    QString markdown; // the source text
    QString baseDir;  // pictures are looked up relative to this folder
    QString output;   // the PDF to write
    QString title;    // document title in the PDF's information
    PdfFonts fonts;
    double pointSize = 10.5;
};

// Where one top-level paragraph, picture (its text is U+FFFC), list item or
// table (the text of its first cell) landed, pages counted from 1.
struct PlacedPiece {
    QString text;
    int firstPage = 0;
    int lastPage = 0;
    bool table = false;
};

struct MarkdownPdfResult {
    bool ok = false;
    QString error; // what went wrong, for the build log
    int pages = 0;
    QList<PlacedPiece> placed;
};

// Needs a QGuiApplication (any platform; "offscreen" is enough).
MarkdownPdfResult RenderMarkdownPdf(const MarkdownPdfJob& job);
