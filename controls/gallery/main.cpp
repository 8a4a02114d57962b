// kx507_gallery [--shot FILE]: shows the gallery; with --shot it saves a
// picture of the window to FILE and quits.
#include "Gallery.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString shot;
    const QStringList args = QApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--shot"));
    if (at >= 0) {
        if (at + 1 >= args.size()) {
            std::fprintf(stderr, "usage: kx507_gallery [--shot FILE]\n");
            return 2;
        }
        shot = args.at(at + 1);
    }
    CGallery gallery;
    gallery.show();
    QTimer::singleShot(0, &gallery, [&gallery, shot] {
        gallery.ForceLooks();
        if (shot.isEmpty())
            return;
        // Twice: the picture buttons take their pictures' sizes at their
        // first paint.
        gallery.grab();
        const bool saved = gallery.grab().save(shot, "PNG");
        if (!saved)
            std::fprintf(stderr, "kx507_gallery: cannot write %s\n", qPrintable(shot));
        QApplication::exit(saved ? 0 : 1);
    });
    return QApplication::exec();
}
