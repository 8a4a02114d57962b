#include "TrafficDlg.h"

#include "PostedEvents.h"

#include "connection/OperatorTexts.h"
#include "platform/Thread.h"
#include "protocol/Session.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cstdint>
#include <vector>

namespace {

// One tapped frame on its way to the view's thread.
class CTrafficFrameEvent : public CTypedEvent<CTrafficFrameEvent> {
public:
    explicit CTrafficFrameEvent(const TappedFrame& frame)
        : m_when(frame.when), m_direction(frame.direction), m_linkKind(frame.linkKind),
          m_bytes(frame.bytes, frame.bytes + frame.count) {}
    std::chrono::system_clock::time_point m_when;
    FrameDirection m_direction;
    int m_linkKind;
    std::vector<std::uint8_t> m_bytes;
};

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
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_view->setMaximumBlockCount(kMaxLines);
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    m_btnPause = new QPushButton(QString::fromUtf8(Tr("暂停", "Pause")), this);
    m_btnPause->setCheckable(true);
    m_btnCopy = new QPushButton(QString::fromUtf8(Tr("复制", "Copy")), this);
    for (QPushButton* b : {m_btnPause, m_btnCopy})
        b->setAutoDefault(false);
    connect(m_btnPause, &QPushButton::toggled, this, [this](bool on) { SetPaused(on); });
    connect(m_btnCopy, &QPushButton::clicked, this, [this] { CopyToClipboard(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_btnPause);
    buttons->addWidget(m_btnCopy);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    layout->addLayout(buttons);
    resize(900, 400);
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
}

void CTrafficDlg::CopyToClipboard() const {
    QGuiApplication::clipboard()->setText(m_view->toPlainText());
}

void CTrafficDlg::Append(const QString& line) {
    m_view->appendPlainText(line);
}

bool CTrafficDlg::event(QEvent* e) {
    if (e->type() == CTrafficFrameEvent::TypeId()) {
        KX507_TSAN_ACQUIRE(e);
        const auto* f = static_cast<CTrafficFrameEvent*>(e);
        const QString line = QString::fromStdString(FrameLine(
            f->m_when, f->m_direction, f->m_linkKind, f->m_bytes.data(), f->m_bytes.size()));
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
