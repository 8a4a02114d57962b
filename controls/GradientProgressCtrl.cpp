#include "GradientProgressCtrl.h"

#include "ColorRef.h"
#include "MemDC.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <cstdlib>

CGradientProgressCtrl::CGradientProgressCtrl(QWidget* parent) : QProgressBar(parent) {
    // The paint covers the whole bar; nothing needs erasing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    QProgressBar::setRange(m_nLower, m_nUpper);
    MirrorValue();
}

CGradientProgressCtrl::~CGradientProgressCtrl() = default;

void CGradientProgressCtrl::SetRange(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = upper;
    m_nPos = lower;
    QProgressBar::setRange(lower, std::max(lower, upper));
    MirrorValue();
}

void CGradientProgressCtrl::SetPos(int pos) {
    m_nPos = pos;
    MirrorValue();
}

void CGradientProgressCtrl::SetStep(int step) {
    m_nStep = step;
}

void CGradientProgressCtrl::StepIt() {
    // Widened, so a long run of steps near INT_MAX cannot overflow.
    const long long next = static_cast<long long>(m_nPos) + m_nStep;
    m_nPos = static_cast<int>(std::clamp<long long>(next, INT_MIN, INT_MAX));
    MirrorValue();
}

void CGradientProgressCtrl::SetShowPercent(bool show) {
    m_bShowPercent = show;
    update();
}

void CGradientProgressCtrl::MirrorValue() {
    if (m_nPos >= minimum() && m_nPos <= maximum())
        setValue(m_nPos);
    else
        reset();
    // QProgressBar ignores values outside its range; the paint reads our own
    // fields, so ask for it in every case.
    update();
}

QString CGradientProgressCtrl::PercentText(float percent) {
    return QString::asprintf("%3.0f %%", static_cast<double>(percent));
}

void CGradientProgressCtrl::paintEvent(QPaintEvent* event) {
    QPainter dc(this);
    // The bar has a border, as its template gives it; the client area inside
    // it has its own coordinates from (0, 0), and nothing of the bar's own
    // painting reaches the border.
    dc.setPen(palette().color(QPalette::Shadow));
    dc.setBrush(Qt::NoBrush);
    dc.drawRect(rect().adjusted(0, 0, -1, -1));
    const QRect client(0, 0, std::max(0, width() - 2 * kBorder),
                       std::max(0, height() - 2 * kBorder));
    dc.translate(kBorder, kBorder);
    // The off-screen image then covers only what this paint updates.
    dc.setClipRegion(event->region().translated(-kBorder, -kBorder).intersected(client));
    if (m_nPos <= m_nLower || m_nPos > m_nUpper) {
        dc.fillRect(client, ColorFromRef(kEmptyColor));
        return;
    }
    const bool vertical = orientation() == Qt::Vertical;
    const int length = vertical ? client.height() : client.width();
    // In double: position and bounds may be far apart.
    const double span = static_cast<double>(m_nUpper) - m_nLower;
    const double done = static_cast<double>(m_nPos) - m_nLower;
    const float filled = static_cast<float>(done / span * length);
    {
        CMemDC mem(&dc);
        DrawGradient(*mem, client, length, static_cast<int>(filled), vertical);
    }
    if (m_bShowPercent) {
        const float percent = static_cast<float>(done * 100.0 / span);
        dc.setPen(ColorFromRef(m_clrText));
        dc.drawText(client, Qt::AlignCenter | Qt::TextSingleLine, PercentText(percent));
    }
}

void CGradientProgressCtrl::DrawGradient(QPainter& painter, const QRect& client, int length,
                                         int filled, bool vertical) const {
    const int w = client.width();
    const int h = client.height();
    const int r0 = int(GetRValue(m_clrStart));
    const int g0 = int(GetGValue(m_clrStart));
    const int b0 = int(GetBValue(m_clrStart));
    const int dR = int(GetRValue(m_clrEnd)) - r0;
    const int dG = int(GetGValue(m_clrEnd)) - g0;
    const int dB = int(GetBValue(m_clrEnd)) - b0;
    // One band per step of the channel that changes most. Equal start and end
    // colours would give no bands: draw them as a single band instead.
    const int bands = std::max({std::abs(dR), std::abs(dG), std::abs(dB), 1});
    const float bandLength = static_cast<float>(length) / static_cast<float>(bands);
    const float sR = static_cast<float>(dR) / static_cast<float>(bands);
    const float sG = static_cast<float>(dG) / static_cast<float>(bands);
    const float sB = static_cast<float>(dB) / static_cast<float>(bands);
    for (int i = 0; i < bands; ++i) {
        const int from = static_cast<int>(static_cast<float>(i) * bandLength);
        const int to = static_cast<int>(static_cast<float>(i + 1) * bandLength);
        // One pixel past the far side, as the bands always were.
        const QRect band =
            vertical ? QRect(0, from, w + 1, to - from) : QRect(from, 0, to - from, h + 1);
        const float fi = static_cast<float>(i);
        const QColor colour(static_cast<int>(static_cast<float>(r0) + fi * sR) & 0xFF,
                            static_cast<int>(static_cast<float>(g0) + fi * sG) & 0xFF,
                            static_cast<int>(static_cast<float>(b0) + fi * sB) & 0xFF);
        painter.fillRect(band, colour);
        if (to > filled) {
            const QRect rest = vertical ? QRect(0, to, w, h - to) : QRect(to, 0, w - to, h);
            painter.fillRect(rest, ColorFromRef(m_clrBkGround));
            break;
        }
    }
}
