// Fixture for window tests: message boxes, modal dialogs and the document
// opener are recorded (and the viewer check answered) instead of shown, the device state is fresh,
// and waits run the Qt event loop with a bound.
#pragma once

#include "app/AppHooks.h"
#include "app/SwitcherDlg.h"
#include "sim/hid/SimHidBackend.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

struct ShownBox {
    QString caption;
    QString text;
    BoxIcon icon;
};

// Runs the event loop until pred() holds; false after `bound`.
bool PumpUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
// Runs the event loop for a while (to see that something does NOT happen).
void PumpFor(std::chrono::milliseconds duration);

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A window with the given serial ports (none: the "NULL" list). Without a
    // HID backend it gets one with no devices: tests never enumerate real USB.
    std::unique_ptr<CSwitcherDlg> MakeWindow(const ComPortList& ports = {},
                                             const LinkTimings& timings = FastTimings(),
                                             IHidBackend* hid = nullptr);
    static LinkTimings FastTimings();

    template <class T> T* Ctl(int id) const {
        return m_dlg ? m_dlg->findChild<T*>(QString::number(id)) : nullptr;
    }
    // The open window's session.
    CSession& Session() { return m_dlg->Controller().m_session; }

    kxsim::SimHidBackend m_noDevices; // declared first: outlives every window
    std::unique_ptr<CSwitcherDlg> m_dlg;
    std::vector<ShownBox> m_boxes;
    QStringList m_modalTitles;
    QStringList m_opened;
    std::function<void(QDialog&)> m_onModal; // inspects a dialog run modally
    bool m_openerResult = true;
    QString m_openerError = QStringLiteral("the opener's own error"); // when it fails
    bool m_viewerPresent = true; // what the desktop's viewer check answers
    QStringList m_viewerAsked;
};
