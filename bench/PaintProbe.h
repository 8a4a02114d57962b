// Notes the moment a window is first painted, then hands over to a callback
// on the window's thread once that paint is done.
#pragma once

#include <QObject>

#include <functional>

class QWidget;

class CPaintProbe final : public QObject {
public:
    // afterFirstPaint runs from the event loop right after the first paint.
    CPaintProbe(QWidget& window, std::function<void()> afterFirstPaint);

    bool Painted() const { return m_paintedNs != 0; }
    long long PaintedNs() const { return m_paintedNs; } // CLOCK_MONOTONIC

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QWidget& m_window;
    std::function<void()> m_after;
    long long m_paintedNs = 0;
};

long long MonotonicNs();
