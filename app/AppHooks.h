// The program's few contacts with the desktop that would block or leave the
// process: message boxes, modal dialogs, opening a document. Each goes through
// one replaceable function, so tests record instead of waiting on a modal loop.
// Main thread only.
#pragma once

#include "platform/MessageTarget.h"

#include <QString>

#include <functional>

class QDialog;

using MessageBoxFn = std::function<void(const QString& caption, const QString& text, BoxIcon icon)>;
// An empty function restores the real one (a QMessageBox with an OK button).
void SetMessageBoxHandler(MessageBoxFn handler);
void ShowMessageBox(const QString& caption, const QString& text, BoxIcon icon = BoxIcon::Warning);

using ModalRunnerFn = std::function<int(QDialog& dialog)>;
// An empty function restores QDialog::exec.
void SetModalRunner(ModalRunnerFn runner);
int RunModal(QDialog& dialog);

// Whether the desktop has a program that shows the document.
using ViewerCheckFn = std::function<bool(const QString& path)>;
// An empty function restores the real check (DesktopHasViewerFor).
void SetViewerCheck(ViewerCheckFn check);
bool HasViewerFor(const QString& path);

// Opens a document with the desktop's viewer: empty when it did, else what
// went wrong, in the window's language.
using DocumentOpenerFn = std::function<QString(const QString& path)>;
// An empty function restores the real one (OpenWithDesktop).
void SetDocumentOpener(DocumentOpenerFn opener);
QString OpenDocument(const QString& path);

// Where the package installs the manuals: share/kx507 beside the program's
// bin folder (/usr/share/kx507 for /usr/bin/kx507). Help looks there when the
// start folder has no manual.
QString InstalledManualDir();
// An empty text restores the folder beside the program.
void SetInstalledManualDir(const QString& dir);

// The application's name, the caption of every message box. Starts as the
// program file's name without folder and extension.
QString AppName();
void SetAppName(const QString& name);
QString AppNameFromProgramPath(const QString& programPath);
