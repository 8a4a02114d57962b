// The traffic view: a window beside the main one with every frame the open
// link sends and receives, one line each (the same lines as kx507ctl --trace,
// decoded in the window's language), the last kMaxLines of them. The routine
// polls (state queries and replies that repeat the known state, about 40 a
// second) can be hidden so that switches and errors stay in view. Frames come
// from the links' frame tap, which is installed only while the view is shown:
// closed, the links pay one atomic load per frame.
#pragma once

#include "protocol/FrameTap.h"

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class QCheckBox;
class QLabel;
class CSession;
class QPlainTextEdit;
class QPushButton;

// The frame tap of the window: hands each frame to the view's thread as a
// posted event. One for the whole process and never destroyed, so a worker
// that loaded it just before the view closed still finds it alive. It is
// installed in the window's session while the view is shown.
class CTrafficTap final : public IFrameTap {
public:
    static CTrafficTap& Instance();
    // receiver gets a CTrafficFrameEvent per frame of session from now on;
    // installs the tap in session, which must outlive the attachment.
    void Attach(QObject* receiver, CSession& session);
    // Removes the tap; once this returns no new event is posted to receiver.
    void Detach(QObject* receiver);
    bool Attached(); // to any receiver
    // Link worker threads: copies the bytes and posts; never blocks on the window.
    void OnFrame(const TappedFrame& frame) override;

private:
    CTrafficTap() = default;
    std::mutex m_mutex;
    QObject* m_receiver = nullptr;
    CSession* m_session = nullptr; // where the tap is installed
};

class CTrafficDlg : public QDialog {
    Q_OBJECT
public:
    // Ten minutes of a network link, which polls about 33 times a second.
    static constexpr int kMaxLines = 20000;

    // Shows the frames of session, which must outlive the view.
    explicit CTrafficDlg(CSession& session, QWidget* parent = nullptr);
    ~CTrafficDlg() override;

    QStringList Lines() const; // shown, oldest first
    bool IsPaused() const { return m_paused; }
    void SetPaused(bool paused);
    void CopyToClipboard() const;
    // A line of its own between the frames, e.g. why a link did not open.
    void AddNote(const QString& text);

    QPushButton* PauseButton() const { return m_btnPause; }
    QPushButton* CopyButton() const { return m_btnCopy; }
    QCheckBox* HidePollsBox() const { return m_chkHidePolls; }
    QLabel* HiddenLabel() const { return m_lblHidden; }
    QPlainTextEdit* View() const { return m_view; }

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void Append(const QString& line);
    // A sound state query, or a sound state reply that repeats the last one.
    bool IsRoutine(FrameDirection direction, const std::vector<std::uint8_t>& frame);
    void ShowHiddenCount();

    CSession& m_session;

    QPlainTextEdit* m_view = nullptr;
    QPushButton* m_btnPause = nullptr;
    QPushButton* m_btnCopy = nullptr;
    QCheckBox* m_chkHidePolls = nullptr;
    QLabel* m_lblHidden = nullptr;
    bool m_paused = false;
    std::deque<QString> m_held;            // lines that came in while paused
    std::vector<std::uint8_t> m_lastState; // payload of the last state reply
    long long m_hidden = 0;                // routine frames left out
};
