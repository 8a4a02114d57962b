#include "SxGroupBox.h"

#include "ColorRef.h"
#include "SxLogFont.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include <algorithm>

namespace {

QFont ArialOfTenths(int tenthsOfPoint) {
    return CreatePointFontIndirect(CSxLogFont(tenthsOfPoint, FW_NORMAL, 0, "Arial"));
}

} // namespace

CSxGroupBox::CSxGroupBox(QWidget* parent) : CSxGroupBox(QString(), parent) {}

CSxGroupBox::CSxGroupBox(const QString& caption, QWidget* parent)
    : QGroupBox(caption, parent), m_captionFont(ArialOfTenths(100)) {
    m_crDisabled1 = RefFromColor(palette().color(QPalette::Dark));
    m_crDisabled2 = RefFromColor(palette().color(QPalette::Light));
}

CSxGroupBox::~CSxGroupBox() = default;

void CSxGroupBox::SetLineColors(COLORREF first, COLORREF second, bool redraw) {
    m_crLine1 = first != 0 ? first : m_crDisabled1;
    m_crLine2 = second != 0 ? second : m_crDisabled2;
    if (redraw)
        update();
}

void CSxGroupBox::GetLineColors(COLORREF* first, COLORREF* second) const {
    if (first != nullptr)
        *first = m_crLine1;
    if (second != nullptr)
        *second = m_crLine2;
}

void CSxGroupBox::SetCaptionColor(COLORREF colour, bool redraw) {
    m_crCaption = colour;
    if (redraw)
        update();
}

void CSxGroupBox::SetCaptionFontSize(int tenthsOfPoint) {
    m_captionFont = ArialOfTenths(tenthsOfPoint);
}

void CSxGroupBox::SetCaption(const QString& caption, bool redraw) {
    setTitle(caption);
    if (redraw)
        repaint();
}

void CSxGroupBox::SetCaptionAlignment(int alignment) {
    const bool known =
        alignment == ALIGN_LEFT || alignment == ALIGN_RIGHT || alignment == ALIGN_CENTER;
    m_nAlignment = known ? alignment : ALIGN_LEFT;
}

void CSxGroupBox::SetCaptionOffsets(int margin, int raise) {
    m_nMargin = margin;
    m_nRaise = raise;
}

void CSxGroupBox::SetFrameStyle(int style) {
    const bool known = style == FRAME_ETCHED || style == FRAME_DOUBLE || style == FRAME_FLAT;
    m_nFrameStyle = known ? style : FRAME_ETCHED;
}

// The frame follows the widget's current size (its last pixel row and
// column), so a resized group box keeps a whole frame.
CSxGroupBox::CaptionGap CSxGroupBox::GetCaptionGap() const {
    const QString caption = title();
    const int left = 0;
    const int right = width() - 1;
    // The line sits half way down the text of the widget's own font; the gap
    // is as wide as the caption in the caption font.
    const int h0 = QFontMetrics(font()).height();
    const int cw = caption.isEmpty() ? 0 : QFontMetrics(m_captionFont).horizontalAdvance(caption);
    CaptionGap gap{0, 0, h0 / 2 - 1};
    switch (m_nAlignment) {
    case ALIGN_RIGHT:
        gap.x2 = right - m_nMargin;
        gap.x1 = gap.x2 - cw;
        break;
    case ALIGN_CENTER:
        // May be negative for a caption wider than the box.
        gap.x1 = (width() - cw) / 2;
        gap.x2 = gap.x1 + cw;
        break;
    default:
        gap.x1 = left + m_nMargin;
        gap.x2 = gap.x1 + cw;
        break;
    }
    return gap;
}

QRect CSxGroupBox::InsideFrame() const {
    // Flat is one line wide; etched and double are two.
    const int lines = m_nFrameStyle == FRAME_FLAT ? m_nPenWidth : 2 * m_nPenWidth;
    return QRect(QPoint(lines, GetCaptionGap().y + lines),
                 QPoint(width() - 1 - lines, height() - 1 - lines));
}

void CSxGroupBox::DrawFrame(QPainter& dc, const CaptionGap& gap, const QColor& c1,
                            const QColor& c2) const {
    const int w = m_nPenWidth;
    const int L = 0, R = width() - 1, B = height() - 1;
    const int x1 = gap.x1, x2 = gap.x2, y = gap.y;
    const QPen pen1(c1, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    const QPen pen2(c2, w, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    auto path = [&dc](const QPen& pen, std::initializer_list<QPoint> points) {
        dc.setPen(pen);
        dc.drawPolyline(QPolygon(QList<QPoint>(points)));
    };
    switch (m_nFrameStyle) {
    case FRAME_FLAT:
        path(pen1, {{x1, y}, {L, y}, {L, B}, {R, B}, {R, y}, {x2, y}});
        break;
    case FRAME_DOUBLE:
        // The outer line on the widget's edge, the inner one a pen width in:
        // both inside the widget, where nothing clips them.
        path(pen1, {{x1, y}, {L + w, y}, {L + w, B - w}, {R - w, B - w}, {R - w, y}, {x2, y}});
        path(pen2, {{x1, y - w}, {L, y - w}, {L, B}, {R, B}, {R, y - w}, {x2, y - w}});
        break;
    default:
        path(pen1, {{x1, y}, {L, y}, {L, B - w}, {R - w, B - w}, {R - w, y}, {x2, y}});
        path(pen2, {{x1, y + w}, {L + w, y + w}, {L + w, B - 2 * w}});
        path(pen2, {{L + w, B}, {R, B}, {R, y + w}});
        path(pen2, {{R - 2 * w, y + w}, {x2, y + w}});
        break;
    }
}

void CSxGroupBox::paintEvent(QPaintEvent*) {
    QPainter dc(this);
    const CaptionGap gap = GetCaptionGap();
    const bool enabled = isEnabled();
    DrawFrame(dc, gap, ColorFromRef(enabled ? m_crLine1 : m_crDisabled1),
              ColorFromRef(enabled ? m_crLine2 : m_crDisabled2));

    const QString caption = title();
    // A disabled group box shows no caption (its gap stays open).
    if (caption.isEmpty() || m_bHideCaption || !enabled)
        return;
    // Centred vertically in the box from (x1, y - raise) to (x2, y): with no
    // raise the caption sits across the top line, in its gap.
    const QFontMetrics fm(m_captionFont);
    // A caption font taller than the widget's own would push the text above
    // the widget, where it is cut off: keep its top inside.
    const int top = std::max(0, (gap.y - m_nRaise + gap.y - fm.height()) / 2);
    dc.setFont(m_captionFont);
    dc.setPen(ColorFromRef(m_crCaption));
    dc.drawText(QRect(gap.x1, top, gap.x2 - gap.x1, fm.height()),
                Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic |
                    Qt::TextDontClip,
                caption);
}
