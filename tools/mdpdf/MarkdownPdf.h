// Renders a Markdown text to a PDF file with fonts taken from given font files
// only, so the result looks the same on every machine that has those files.
#pragma once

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

struct MarkdownPdfResult {
    bool ok = false;
    QString error; // what went wrong, for the build log
    int pages = 0;
};

// Needs a QGuiApplication (any platform; "offscreen" is enough).
MarkdownPdfResult RenderMarkdownPdf(const MarkdownPdfJob& job);
