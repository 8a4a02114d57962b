#include "AppHooks.h"

#include "DesktopViewer.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <optional>

namespace {

MessageBoxFn& BoxHandler() {
    static MessageBoxFn handler;
    return handler;
}

ModalRunnerFn& Runner() {
    static ModalRunnerFn runner;
    return runner;
}

ViewerCheckFn& ViewerCheck() {
    static ViewerCheckFn check;
    return check;
}

DocumentOpenerFn& Opener() {
    static DocumentOpenerFn opener;
    return opener;
}

QString& ManualDirOverride() {
    static QString dir;
    return dir;
}

std::optional<QString>& StoredAppName() {
    static std::optional<QString> name;
    return name;
}

} // namespace

void SetMessageBoxHandler(MessageBoxFn handler) {
    BoxHandler() = std::move(handler);
}

void ShowMessageBox(const QString& caption, const QString& text, BoxIcon icon) {
    if (BoxHandler()) {
        BoxHandler()(caption, text, icon);
        return;
    }
    QMessageBox box(icon == BoxIcon::Stop ? QMessageBox::Critical : QMessageBox::Warning, caption,
                    text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void SetModalRunner(ModalRunnerFn runner) {
    Runner() = std::move(runner);
}

int RunModal(QDialog& dialog) {
    if (Runner())
        return Runner()(dialog);
    return dialog.exec();
}

void SetViewerCheck(ViewerCheckFn check) {
    ViewerCheck() = std::move(check);
}

bool HasViewerFor(const QString& path) {
    if (ViewerCheck())
        return ViewerCheck()(path);
    return DesktopHasViewerFor(path);
}

void SetDocumentOpener(DocumentOpenerFn opener) {
    Opener() = std::move(opener);
}

QString OpenDocument(const QString& path) {
    if (Opener())
        return Opener()(path);
    return OpenWithDesktop(path);
}

QString InstalledManualDir() {
    if (!ManualDirOverride().isEmpty())
        return ManualDirOverride();
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../share/kx507"));
}

void SetInstalledManualDir(const QString& dir) {
    ManualDirOverride() = dir;
}

QString AppNameFromProgramPath(const QString& programPath) {
    return QFileInfo(programPath).completeBaseName();
}

QString AppName() {
    if (!StoredAppName())
        StoredAppName() = AppNameFromProgramPath(QCoreApplication::applicationFilePath());
    return *StoredAppName();
}

void SetAppName(const QString& name) {
    StoredAppName() = name;
}
