#include "PaintProbe.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <ctime>

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

CPaintProbe::CPaintProbe(QWidget& window, std::function<void()> afterFirstPaint)
    : m_window(window), m_after(std::move(afterFirstPaint)) {
    window.installEventFilter(this);
}

bool CPaintProbe::eventFilter(QObject* watched, QEvent* e) {
    if (watched == &m_window && e->type() == QEvent::Paint && m_paintedNs == 0) {
        m_paintedNs = MonotonicNs();
        // Once this paint is through, not from inside it.
        QTimer::singleShot(0, this, [this] { m_after(); });
    }
    return QObject::eventFilter(watched, e);
}
