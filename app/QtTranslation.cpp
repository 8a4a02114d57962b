#include "QtTranslation.h"

#include "platform/Trace.h"

#include <QCoreApplication>
#include <QLibraryInfo>

std::unique_ptr<QTranslator> InstallQtTranslation(bool english) {
    if (english)
        return nullptr; // Qt's own texts are English
    auto translator = std::make_unique<QTranslator>();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
        Trace("qt: no qtbase_zh_CN translations in %s\n", folder.toUtf8().constData());
        return nullptr;
    }
    QCoreApplication::installTranslator(translator.get());
    return translator;
}
