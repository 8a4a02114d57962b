#include "DesktopViewer.h"

#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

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
