#include "AppTestSupport.h"

#include "connection/OperatorTexts.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"

#include <QCoreApplication>
#include <QDialog>
#include <QThread>

#include <mutex>

bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QThread::msleep(1);
    }
}

void PumpFor(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

void AppFixture::SetUp() {
    g_bEnglish = 0;
    SetAppName(QStringLiteral("kx507"));
    SetMessageBoxHandler([this](const QString& caption, const QString& text, BoxIcon icon) {
        m_boxes.push_back({caption, text, icon});
    });
    SetModalRunner([this](QDialog& dialog) {
        m_modalTitles.push_back(dialog.windowTitle());
        if (m_onModal)
            m_onModal(dialog);
        return int(QDialog::Accepted);
    });
    SetViewerCheck([this](const QString& path) {
        m_viewerAsked.push_back(path);
        return m_viewerPresent;
    });
    SetDocumentOpener([this](const QString& path) {
        m_opened.push_back(path);
        return m_openerResult ? QString() : m_openerError;
    });
}

void AppFixture::TearDown() {
    m_dlg.reset();
    SetMessageBoxHandler({});
    SetModalRunner({});
    SetDocumentOpener({});
    SetViewerCheck({});
    g_bEnglish = 0;
}

LinkTimings AppFixture::FastTimings() {
    return LinkTimings{}.Scaled(0.02);
}

std::unique_ptr<CSwitcherDlg> AppFixture::MakeWindow(const ComPortList& ports,
                                                     const LinkTimings& timings, IHidBackend* hid) {
    auto dlg =
        std::make_unique<CSwitcherDlg>(timings, hid, [ports](ComPortList& list) { list = ports; });
    // Nothing in the tests may reach the program's private default address.
    dlg->SetIpAddress("127.0.0.1");
    return dlg;
}
