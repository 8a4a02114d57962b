#include "BitButton.h"

#include "ColorRef.h"
#include "res/Resources.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

CBitButton::CBitButton(QWidget* parent) : QPushButton(parent) {
    // Every move over the button counts, pressed or not.
    setMouseTracking(true);
    // The hand comes from the program's own cursor resource; without it the
    // button shows the arrow.
    m_hHandCursor = HandCursor();
    m_bHasHandCursor = m_hHandCursor.shape() == Qt::BitmapCursor;
    ApplyCursor();
}

CBitButton::~CBitButton() = default;

void CBitButton::SetBitmaps(unsigned n0, unsigned h0, unsigned p0, unsigned n1, unsigned h1,
                            unsigned p1) {
    m_nBitmap0[LOOK_NORMAL] = n0;
    m_nBitmap0[LOOK_HOVER] = h0;
    m_nBitmap0[LOOK_PRESSED] = p0;
    m_nBitmap1[LOOK_NORMAL] = n1 != 0 ? n1 : n0;
    m_nBitmap1[LOOK_HOVER] = h1 != 0 ? h1 : h0;
    m_nBitmap1[LOOK_PRESSED] = p1 != 0 ? p1 : p0;
    updateGeometry();
}

void CBitButton::SetDisabledBitmaps(unsigned d0, unsigned d1) {
    m_nDisabled0 = d0;
    m_nDisabled1 = d1;
    update();
}

void CBitButton::SetState(int state) {
    if (m_bInSetState)
        return;
    m_bInSetState = true;
    m_nState = state;
    if (m_pLinked)
        m_pLinked->SetState(state);
    m_bInSetState = false;
    update();
}

void CBitButton::SetTextColors(COLORREF n0, COLORREF h0, COLORREF p0, COLORREF n1, COLORREF h1,
                               COLORREF p1) {
    m_crText0[LOOK_NORMAL] = n0;
    m_crText0[LOOK_HOVER] = h0;
    m_crText0[LOOK_PRESSED] = p0;
    m_crText1[LOOK_NORMAL] = n1;
    m_crText1[LOOK_HOVER] = h1;
    m_crText1[LOOK_PRESSED] = p1;
}

void CBitButton::SetFonts(const QFont* n0, const QFont* h0, const QFont* p0, const QFont* n1,
                          const QFont* h1, const QFont* p1) {
    m_pFont0[LOOK_NORMAL] = n0;
    m_pFont0[LOOK_HOVER] = h0;
    m_pFont0[LOOK_PRESSED] = p0;
    m_pFont1[LOOK_NORMAL] = n1 != nullptr ? n1 : n0;
    m_pFont1[LOOK_HOVER] = h1 != nullptr ? h1 : h0;
    m_pFont1[LOOK_PRESSED] = p1 != nullptr ? p1 : p0;
}

void CBitButton::SetTextOffset(bool enable, int pixels) {
    m_bTextOffset = enable;
    m_nTextOffset = pixels;
}

void CBitButton::SetLinkedButton(CBitButton* linked) {
    m_pLinked = linked;
}

void CBitButton::SetUseHandCursor(bool use) {
    m_bUseHandCursor = use;
    ApplyCursor();
}

void CBitButton::ApplyCursor() {
    if (m_bUseHandCursor && m_bHasHandCursor)
        setCursor(m_hHandCursor);
    else
        setCursor(Qt::ArrowCursor);
}

CBitButton::Kind CBitButton::GetKind() const {
    if (isCheckable() && autoExclusive())
        return KIND_NOT_DRAWN;
    if (isCheckable())
        return KIND_DEFAULT;
    return KIND_PAINTED;
}

// Only the button's own flags decide; Qt's down/checked/focus states do not.
CBitButton::Look CBitButton::CurrentLook() const {
    if (!m_bHover)
        return LOOK_NORMAL;
    return m_bPressed ? LOOK_PRESSED : LOOK_HOVER;
}

unsigned CBitButton::CurrentBitmap() const {
    if (!isEnabled())
        return IsState1() ? m_nDisabled1 : m_nDisabled0;
    return (IsState1() ? m_nBitmap1 : m_nBitmap0)[CurrentLook()];
}

QSize CBitButton::sizeHint() const {
    const QPixmap picture = LoadBitmapResource(CurrentBitmap());
    return picture.isNull() ? QPushButton::sizeHint() : picture.size();
}

void CBitButton::paintEvent(QPaintEvent* event) {
    switch (GetKind()) {
    case KIND_DEFAULT:
        QPushButton::paintEvent(event);
        return;
    case KIND_NOT_DRAWN:
        return;
    case KIND_PAINTED:
        break;
    }
    // Loaded afresh on every paint, so a picture change needs nothing else.
    const QPixmap picture = LoadBitmapResource(CurrentBitmap());
    // The button always takes the size of the picture it shows; resize()
    // keeps the top-left corner.
    if (!picture.isNull() && size() != picture.size())
        resize(picture.size());
    QPainter painter(this);
    if (picture.isNull()) {
        // No picture (number 0, or one that does not load): plain face.
        painter.fillRect(rect(), palette().color(QPalette::Button));
    } else {
        // Nearest-neighbour, like a colour-on-colour stretch; 1:1 normally.
        painter.drawPixmap(rect(), picture);
    }
    PaintCaption(painter);
}

void CBitButton::PaintCaption(QPainter& painter) {
    const QString caption = text();
    const int single = Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
    if (!isEnabled()) {
        // Engraved: highlight, then shadow one pixel up and left.
        painter.setPen(palette().color(QPalette::Light));
        painter.drawText(rect(), single, caption);
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawText(rect().translated(-1, -1), single, caption);
        return;
    }
    if (caption.isEmpty())
        return;
    const Look look = CurrentLook();
    const QFont* font = (IsState1() ? m_pFont1 : m_pFont0)[look];
    if (font != nullptr)
        painter.setFont(*font);
    painter.setPen(ColorFromRef((IsState1() ? m_crText1 : m_crText0)[look]));
    if (m_bTextOffset) {
        // From the lowered top edge, breaking only at line breaks.
        QRect area = rect();
        area.setTop(area.top() + m_nTextOffset);
        painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextShowMnemonic, caption);
    } else {
        painter.drawText(rect(), single, caption);
    }
}

void CBitButton::enterEvent(QEnterEvent* event) {
    if (!m_bHover) {
        m_bHover = true;
        update();
    }
    QPushButton::enterEvent(event);
}

void CBitButton::mouseMoveEvent(QMouseEvent* event) {
    // The hover flag follows the pointer. A move can arrive without an enter
    // (the button appeared under the mouse), and the button that holds the
    // mouse gets moves from outside but no leave: dragged off, it shows the
    // normal picture, back over it the pressed one again.
    const bool over = rect().contains(event->position().toPoint());
    if (over != m_bHover) {
        m_bHover = over;
        update();
    }
    QPushButton::mouseMoveEvent(event);
}

void CBitButton::leaveEvent(QEvent* event) {
    m_bHover = false;
    update();
    QPushButton::leaveEvent(event);
}

void CBitButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_bPressed = true;
        update();
    }
    QPushButton::mousePressEvent(event);
}

void CBitButton::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double-click is no press at all: a double-click
    // is one click, and it shows no pressed picture.
    event->accept();
}

void CBitButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_bPressed = false;
    QPushButton::mouseReleaseEvent(event);
}
