#include "TrafficDlg.h"

#include "PostedEvents.h"

#include "connection/LinkKinds.h"
#include "connection/OperatorTexts.h"
#include "platform/Thread.h"
#include "protocol/FrameBuffers.h"
#include "protocol/Session.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// One tapped frame on its way to the view's thread.
class CTrafficFrameEvent : public CTypedEvent<CTrafficFrameEvent> {
public:
    explicit CTrafficFrameEvent(const TappedFrame& frame)
        : m_when(frame.when), m_direction(frame.direction), m_linkKind(frame.linkKind),
          m_bytes(frame.bytes, frame.bytes + frame.count), m_note(frame.note),
          m_written(frame.written) {}
    std::chrono::system_clock::time_point m_when;
    FrameDirection m_direction;
    int m_linkKind;
    std::vector<std::uint8_t> m_bytes;
    WireNote m_note;
    std::size_t m_written;
};

DecodeLanguage WindowLanguage() {
    return g_bEnglish ? DecodeLanguage::English : DecodeLanguage::Chinese;
}

// The widest line a link writes in the normal course: a 29-byte state reply.
QString WidestUsualLine() {
    std::uint8_t f[29] = {0x5A, 0x5A, 0x5A,       0xAE, RSP_DATA, LINK_SERIAL, 100,
                          0,    100,  SUBJ_STATE, 100,  15,       2,           1};
    std::uint8_t x = 0;
    for (std::size_t i = OFF_CMD; i < OFF_PAYLOAD + 15; ++i)
        x ^= f[i];
    f[27] = x;
    f[28] = FRAME_END;
    return QString::fromStdString(FrameLine(std::chrono::system_clock::now(),
                                            FrameDirection::Received, LinkKindName(LINK_SERIAL), f,
                                            sizeof f, WindowLanguage()));
}

} // namespace

// ---- tap

CTrafficTap& CTrafficTap::Instance() {
    static CTrafficTap* tap = new CTrafficTap; // never destroyed: workers may hold it
    return *tap;
}

void CTrafficTap::Attach(QObject* receiver, CSession& session) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receiver = receiver;
        m_session = &session;
    }
    session.SetFrameTap(this);
}

void CTrafficTap::Detach(QObject* receiver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_receiver != receiver)
        return;
    if (m_session)
        m_session->SetFrameTap(nullptr);
    m_session = nullptr;
    m_receiver = nullptr;
}

bool CTrafficTap::Attached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receiver != nullptr;
}

void CTrafficTap::OnFrame(const TappedFrame& frame) {
    // Copy and decode nothing here: the worker may hold its m_csComm.
    auto* e = new CTrafficFrameEvent(frame);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_receiver) {
        delete e;
        return;
    }
    KX507_TSAN_RELEASE(e);
    QCoreApplication::postEvent(m_receiver, e);
}

// ---- view

CTrafficDlg::CTrafficDlg(CSession& session, QWidget* parent) : QDialog(parent), m_session(session) {
    setModal(false);
    setWindowTitle(QString::fromUtf8(Tr("通信记录", "Traffic")));

    m_view = new QPlainTextEdit(this);
    m_view->setReadOnly(true);
    // A line wider than the window goes on below it: the decoding at the
    // end of each line stays whole at any width.
    m_view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_view->setMaximumBlockCount(kMaxLines);
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    m_btnPause = new QPushButton(QString::fromUtf8(Tr("暂停", "Pause")), this);
    m_btnPause->setCheckable(true);
    m_btnCopy = new QPushButton(QString::fromUtf8(Tr("复制", "Copy")), this);
    for (QPushButton* b : {m_btnPause, m_btnCopy})
        b->setAutoDefault(false);
    connect(m_btnPause, &QPushButton::toggled, this, [this](bool on) { SetPaused(on); });
    connect(m_btnCopy, &QPushButton::clicked, this, [this] { CopyToClipboard(); });
    m_chkHidePolls =
        new QCheckBox(QString::fromUtf8(Tr("隐藏例行轮询", "Hide routine polls")), this);
    m_lblHidden = new QLabel(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_btnPause);
    buttons->addWidget(m_btnCopy);
    buttons->addWidget(m_chkHidePolls);
    buttons->addWidget(m_lblHidden);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    layout->addLayout(buttons);

    // Wide enough for a whole line, as far as the screen allows.
    const int text = m_view->fontMetrics().horizontalAdvance(WidestUsualLine());
    const int chrome = 2 * (m_view->frameWidth() + int(m_view->document()->documentMargin())) +
                       m_view->verticalScrollBar()->sizeHint().width() +
                       layout->contentsMargins().left() + layout->contentsMargins().right();
    int width = std::max(text + chrome + 8, 600);
    if (const QScreen* s = screen())
        width = std::min(width, s->availableGeometry().width());
    resize(width, 400);
}

CTrafficDlg::~CTrafficDlg() {
    CTrafficTap::Instance().Detach(this);
}

QStringList CTrafficDlg::Lines() const {
    const QString text = m_view->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void CTrafficDlg::SetPaused(bool paused) {
    if (m_btnPause->isChecked() != paused) {
        m_btnPause->setChecked(paused); // comes back here through toggled
        return;
    }
    m_paused = paused;
    m_btnPause->setText(paused ? QString::fromUtf8(Tr("继续", "Resume"))
                               : QString::fromUtf8(Tr("暂停", "Pause")));
    if (paused)
        return;
    while (!m_held.empty()) {
        Append(m_held.front());
        m_held.pop_front();
    }
    // Resuming is asking for the newest frames, wherever the view was scrolled.
    m_view->moveCursor(QTextCursor::End);
    m_view->ensureCursorVisible();
}

void CTrafficDlg::CopyToClipboard() const {
    QGuiApplication::clipboard()->setText(m_view->toPlainText());
}

void CTrafficDlg::Append(const QString& line) {
    m_view->appendPlainText(line);
}

void CTrafficDlg::AddNote(const QString& text) {
    const QString line =
        QString::fromStdString(WireTime(std::chrono::system_clock::now())) + ' ' + text;
    if (m_paused)
        m_held.push_back(line);
    else
        Append(line);
}

bool CTrafficDlg::IsRoutine(FrameDirection direction, const std::vector<std::uint8_t>& f) {
    if (f.size() < OFF_PAYLOAD || f[0] != SYNC_BYTE || f[1] != SYNC_BYTE || f[2] != SYNC_BYTE)
        return false;
    const std::size_t n = f[OFF_LENGTH];
    if (f.size() != n + 14 || f.back() != FRAME_END || f[OFF_SUBJECT] != SUBJ_STATE)
        return false;
    std::uint8_t x = 0;
    for (std::size_t i = OFF_CMD; i < OFF_PAYLOAD + n; ++i)
        x ^= f[i];
    if (x != f[OFF_PAYLOAD + n])
        return false;
    if (direction == FrameDirection::Sent)
        return f[OFF_CMD] == CMD_QUERY;
    if (f[OFF_CMD] != RSP_DATA)
        return false;
    const std::vector<std::uint8_t> state(f.begin() + OFF_PAYLOAD, f.begin() + OFF_PAYLOAD + n);
    const bool same = state == m_lastState;
    m_lastState = state;
    return same;
}

void CTrafficDlg::ShowHiddenCount() {
    m_lblHidden->setText(
        m_hidden == 0 ? QString()
                      : (g_bEnglish ? QStringLiteral("%1 hidden") : QStringLiteral("已隐藏 %1 条"))
                            .arg(m_hidden));
}

bool CTrafficDlg::event(QEvent* e) {
    if (e->type() == CTrafficFrameEvent::TypeId()) {
        KX507_TSAN_ACQUIRE(e);
        const auto* f = static_cast<CTrafficFrameEvent*>(e);
        // Classified even while shown, so that hiding starts from the known state.
        if (f->m_note == WireNote::Frame && IsRoutine(f->m_direction, f->m_bytes) &&
            m_chkHidePolls->isChecked()) {
            ++m_hidden;
            ShowHiddenCount();
            return true;
        }
        const QString line = QString::fromStdString(
            FrameLine(f->m_when, f->m_direction, LinkKindName(f->m_linkKind), f->m_bytes.data(),
                      f->m_bytes.size(), WindowLanguage(), f->m_note, f->m_written));
        if (m_paused) {
            // Held back while the operator reads; only the newest count.
            m_held.push_back(line);
            if (m_held.size() > std::size_t(kMaxLines))
                m_held.pop_front();
        } else {
            Append(line);
        }
        return true;
    }
    return QDialog::event(e);
}

// Minimising is a spontaneous hide: the view keeps listening then.
void CTrafficDlg::showEvent(QShowEvent* e) {
    if (!e->spontaneous())
        CTrafficTap::Instance().Attach(this, m_session);
    QDialog::showEvent(e);
}

void CTrafficDlg::hideEvent(QHideEvent* e) {
    if (!e->spontaneous())
        CTrafficTap::Instance().Detach(this);
    QDialog::hideEvent(e);
}
