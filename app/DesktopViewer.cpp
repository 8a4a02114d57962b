#include "DesktopViewer.h"

#include "platform/Language.h"

#include <QDesktopServices>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

QString DefaultApplicationFor(const QString& mimeType, int timeoutMs) {
    QProcess process;
    process.setProgram(QStringLiteral("xdg-mime"));
    process.setArguments({QStringLiteral("query"), QStringLiteral("default"), mimeType});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(timeoutMs))
        return {};
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

bool DesktopHasViewerFor(const QString& path) {
    // Without xdg-utils there is no one to ask: Qt's own opening (the
    // desktop's portal or session tools) decides by its result.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
        return true;
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    return !DefaultApplicationFor(type).isEmpty();
}

QString OpenWithDesktop(const QString& path) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return {};
    // Qt hands the file to xdg-open outside a desktop portal.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return QString::fromUtf8(Tr("没有 xdg-open：请安装 xdg-utils 软件包",
                                    "xdg-open is missing: install the package xdg-utils"));
    return QString::fromUtf8(Tr("xdg-open 没能打开它", "xdg-open could not open it"));
}
