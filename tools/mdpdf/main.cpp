// kx507-mdpdf: renders a Markdown file to PDF with the fonts it is given.
//   kx507-mdpdf --font FILE... --text FAMILY... --code FAMILY... [--title T] IN.md OUT.pdf
#include "MarkdownPdf.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstdio>

namespace {

int Usage() {
    std::fputs("usage: kx507-mdpdf --font FILE... --text FAMILY... --code FAMILY... "
               "[--title TEXT] IN.md OUT.pdf\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // A build step: no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    MarkdownPdfJob job;
    QStringList files;
    const QStringList args = QCoreApplication::arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--font") && hasValue)
            job.fonts.files << args[++i];
        else if (a == QLatin1String("--text") && hasValue)
            job.fonts.text << args[++i];
        else if (a == QLatin1String("--code") && hasValue)
            job.fonts.code << args[++i];
        else if (a == QLatin1String("--title") && hasValue)
            job.title = args[++i];
        else if (a.startsWith(QLatin1String("--")))
            return Usage();
        else
            files << a;
    }
    if (files.size() != 2)
        return Usage();

    QFile in(files[0]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kx507-mdpdf: cannot read %s\n", qPrintable(files[0]));
        return 1;
    }
    job.markdown = QString::fromUtf8(in.readAll());
    job.baseDir = QFileInfo(files[0]).absolutePath();
    job.output = files[1];

    const MarkdownPdfResult r = RenderMarkdownPdf(job);
    if (!r.ok) {
        std::fprintf(stderr, "kx507-mdpdf: %s\n", qPrintable(r.error));
        return 1;
    }
    // Where each paragraph, picture and table landed, to check a page layout.
    if (qEnvironmentVariableIsSet("KX507_MDPDF_PLACED"))
        for (const PlacedPiece& p : r.placed)
            std::fprintf(stderr, "%d-%d %s%s\n", p.firstPage, p.lastPage, p.table ? "[table] " : "",
                         qPrintable(p.text.left(50)));
    return 0;
}
