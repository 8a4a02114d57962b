// Asks the desktop which program opens a kind of document. Starting xdg-open
// succeeds even when nothing can show the file, so the window asks first.
#pragma once

#include <QString>

// The desktop entry of the default program for a MIME type (e.g.
// "org.gnome.Evince.desktop"), from `xdg-mime query default`; empty when there
// is none or xdg-mime is missing or does not answer within timeoutMs.
QString DefaultApplicationFor(const QString& mimeType, int timeoutMs = 3000);

// Whether a default program is set for the file's type (judged by its name
// and content). True when xdg-mime is not installed: then opening the file
// through Qt is the only way to find out.
bool DesktopHasViewerFor(const QString& path);

// Opens the file with the desktop's program for it: empty when that worked,
// else what is missing (xdg-open) or that the opener failed, in the language
// of g_bEnglish.
QString OpenWithDesktop(const QString& path);
