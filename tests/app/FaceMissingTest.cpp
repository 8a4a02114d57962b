// A machine without the dialog face: the window still starts, in the face
// fontconfig offers for "Arial", and one trace line says so. Runs under a
// fontconfig file that hides the face, with tracing on (its own ctest entry).
#include "AppTestSupport.h"

#include "controls/DialogFace.h"
#include "controls/SxGroupBox.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QTemporaryFile>

#include <unistd.h>

#include <cstdio>

namespace {

// Everything written to stderr while fn runs.
QString CaptureStderr(const std::function<void()>& fn) {
    QTemporaryFile file;
    if (!file.open())
        return QStringLiteral("<no temporary file>");
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    fn();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    file.seek(0);
    return QString::fromUtf8(file.readAll());
}

class FaceMissing : public AppFixture {};

TEST_F(FaceMissing, WindowStartsWithTheSubstituteAndOneTraceLine) {
    if (QFontDatabase::hasFamily(kDialogFace) || qEnvironmentVariableIsEmpty("KX507_TRACE"))
        GTEST_SKIP() << "needs the fontconfig file without the face and KX507_TRACE (its ctest "
                        "entry)";
    QFont arial(QStringLiteral("Arial"));
    arial.setStyleHint(QFont::SansSerif);
    const QString substitute = QFontInfo(arial).family();

    const QString err = CaptureStderr([&] {
        m_dlg = MakeWindow();
        m_dlg.reset();
        m_dlg = MakeWindow(); // a second window: no second line
    });
    const QStringList lines = err.split('\n').filter(QString::fromLatin1(kDialogFace));
    ASSERT_EQ(lines.size(), 1) << err.toStdString();
    EXPECT_TRUE(lines[0].contains(substitute)) << lines[0].toStdString();

    // Latin text in the substitute, not in the Chinese face behind it.
    EXPECT_EQ(QFontInfo(m_dlg->font()).family(), substitute);
    EXPECT_EQ(QFontInfo(Ctl<CSxGroupBox>(IDC_GRP_SERIAL)->GetCaptionFont()).family(), substitute);
    EXPECT_GT(m_dlg->width(), m_dlg->height());
}

} // namespace
