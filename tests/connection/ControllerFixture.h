// Fixture for the connection-control tests: a view that records what it is
// told, and the posted messages handed to the controller on the test's own
// thread, the way the window's event loop does.
#pragma once

#include "connection/LinkController.h"
#include "connection/MessageQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CRecordingView final : public IControllerView {
public:
    struct Button {
        int state = 0;
        bool enabled = true;
    };

    void SetLinkButton(int kind, int state, bool enabled) override;
    void SetGroupColor(int kind, COLORREF color) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressPos(int pos) override;
    void ShowSwitchState(int path) override;
    void ShowSwitchTarget(int path) override;
    void ShowMessage(const std::string& text) override;

    Button buttons[4];                 // by link kind, 1 to 3
    COLORREF groups[4] = {0, 0, 0, 0}; // 0: never coloured
    int rangeLower = -1;
    int rangeUpper = -1;
    int progress = -1;
    int face = -1;      // the big button's picture
    int commandSel = 2; // the window's command list; ShowSwitchState resets it
    std::vector<int> stateShows;
    std::vector<std::string> messages;
    std::vector<std::string> calls; // every call, in order
};

// No HID device present.
class CNoHidBackend final : public IHidBackend {
public:
    std::vector<HidDeviceInfo> Enumerate() override { return {}; }
    std::unique_ptr<IHidDevice> Open(const std::string&) override { return nullptr; }
};

// A loopback address and port where every connection is refused: bound, never
// listening.
class CRefusingPort {
public:
    explicit CRefusingPort(const std::string& address);
    ~CRefusingPort();
    CRefusingPort(const CRefusingPort&) = delete;
    CRefusingPort& operator=(const CRefusingPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The owner's loop: hands each message of queue to hand until done() holds;
// false after `bound`.
bool PumpQueue(CMessageQueue& queue, const std::function<void(const QueuedMessage&)>& hand,
               const std::function<bool()>& done, std::chrono::milliseconds bound);

class ControllerFixture : public ::testing::Test {
protected:
    using Ms = std::chrono::milliseconds;

    void SetUp() override;
    void TearDown() override;

    // Every time of the links at 1/20: a silent device gives up in well under
    // a second.
    static LinkTimings TestTimings();
    void MakeController(const LinkTimings& timings, IHidBackend* hid = nullptr);

    // Hands posted messages over until done() holds; false after `bound`.
    bool PumpUntil(const std::function<bool()>& done, Ms bound = Ms(5000));
    // Hands over whatever arrives within `span`.
    void PumpFor(Ms span);
    // Messages for which hold() is true are kept back until ReleaseHeld.
    void ReleaseHeld();

    // Of the controller's session, under its m_csComm.
    std::vector<BYTE> CurState();
    int SwitchPending();

    CMessageQueue m_queue;
    CRecordingView m_view;
    CNoHidBackend m_noHid;
    std::unique_ptr<CLinkController> m_ctl;
    std::function<bool(const QueuedMessage&)> m_hold;
    std::vector<QueuedMessage> m_held;
    std::vector<QueuedMessage> m_handled;

private:
    void Hand(const QueuedMessage& message);
};
