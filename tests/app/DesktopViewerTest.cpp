// The desktop's answer to "which program opens a PDF", from a stand-in
// xdg-mime placed first on PATH.
#include "app/DesktopViewer.h"
#include "platform/Language.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ViewerCase {
    const char* name;
    const char* script; // body of the stand-in xdg-mime; nullptr: none on PATH
    const char* expected;
    bool viewer; // whether the window goes on to open the manual
};

class DefaultApplication : public ::testing::TestWithParam<ViewerCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_bin.isValid());
        m_oldPath = qgetenv("PATH");
        // Nothing but the stand-in: the machine's own xdg-mime must not answer.
        qputenv("PATH", QFile::encodeName(m_bin.path()));
    }
    void TearDown() override { qputenv("PATH", m_oldPath); }

    void WriteScript(const char* body) {
        QFile f(m_bin.filePath("xdg-mime"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho \"$@\" > \"${0%/*}/asked\"\n");
        f.write(body);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QByteArray Asked() const {
        QFile f(m_bin.filePath("asked"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }

    QTemporaryDir m_bin;
    QByteArray m_oldPath;
};

TEST_P(DefaultApplication, IsTheDesktopEntryXdgMimeNames) {
    const ViewerCase& c = GetParam();
    if (c.script)
        WriteScript(c.script);
    EXPECT_EQ(DefaultApplicationFor(QStringLiteral("application/pdf"), 5000),
              QString::fromLatin1(c.expected));
    if (c.script) {
        EXPECT_EQ(Asked(), "query default application/pdf");
    }
}

// A manual the desktop would be asked to open: a PDF by its first bytes.
QString WriteManual(const QTemporaryDir& dir) {
    const QString manual = dir.filePath(QStringLiteral("QZ-HelpEN.pdf"));
    QFile f(manual);
    if (!f.open(QIODevice::WriteOnly) || f.write("%PDF-1.4\n") < 0)
        return {};
    return manual;
}

TEST_P(DefaultApplication, DecidesWhetherAManualCanBeShown) {
    const ViewerCase& c = GetParam();
    if (c.script)
        WriteScript(c.script);
    QTemporaryDir dir;
    const QString manual = WriteManual(dir);
    ASSERT_FALSE(manual.isEmpty());
    EXPECT_EQ(DesktopHasViewerFor(manual), c.viewer);
    if (c.script) {
        EXPECT_EQ(Asked(), "query default application/pdf");
    }
}

// Without xdg-utils the opening fails, and the window is told that the opener
// is missing (not that the manual is), in its language.
TEST_F(DefaultApplication, OpeningWithoutXdgOpenNamesTheMissingPackage) {
    QTemporaryDir dir;
    const QString manual = WriteManual(dir);
    ASSERT_FALSE(manual.isEmpty());
    for (const int english : {1, 0}) {
        g_bEnglish = english;
        EXPECT_EQ(OpenWithDesktop(manual),
                  QString::fromUtf8(english ? "xdg-open is missing: install the package xdg-utils"
                                            : "没有 xdg-open：请安装 xdg-utils 软件包"));
    }
    g_bEnglish = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultApplication,
    ::testing::Values(ViewerCase{"ViewerSet", "echo org.gnome.Evince.desktop\n",
                                 "org.gnome.Evince.desktop", true},
                      ViewerCase{"NothingSet", "exit 0\n", "", false},
                      ViewerCase{"OnlyBlanks", "echo '  '\n", "", false},
                      ViewerCase{"QueryFails", "echo org.gnome.Evince.desktop\nexit 4\n", "",
                                 false},
                      // Without xdg-utils Qt's own opening is asked instead.
                      ViewerCase{"NoXdgMime", nullptr, "", true},
                      ViewerCase{"Hangs", "exec /bin/sleep 30\n", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
