// Qt's own texts (the message boxes' standard buttons, the edit fields'
// context menu) in the window's language.
#pragma once

#include <QTranslator>

#include <memory>

// Chinese: installs Qt's Simplified Chinese translations and returns them;
// the caller keeps them alive while the window runs (they uninstall
// themselves when destroyed). English, or no translations installed on the
// machine: nothing to install, null.
std::unique_ptr<QTranslator> InstallQtTranslation(bool english);
