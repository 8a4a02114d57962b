/*
 * Paints a label's text and nothing behind it, so the parent's background shows through.
 * Static-text style bits go first through DrawFlagsFromStyle into text-drawing flags, and
 * paintEvent then turns those into Qt alignment, wrap, mnemonic and elide settings. The font and
 * text setters repaint the parent under the label as well as the label itself, so glyphs of an
 * earlier, longer text cannot linger.
 */
#include "TransparentStatic.h"

#include "ColorRef.h"
#include "DialogFace.h"

#include <QFontMetrics>
#include <QPainter>

CTransparentStatic::CTransparentStatic(QWidget* parent) : CTransparentStatic(QString(), parent) {}

CTransparentStatic::CTransparentStatic(const QString& text, QWidget* parent)
    : QLabel(text, parent) {
    // Never opaque and never filled: that is what lets the parent show.
    setAutoFillBackground(false);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

CTransparentStatic::~CTransparentStatic() = default;

void CTransparentStatic::SetTextColor(COLORREF colour) {
    m_crText = colour;
    update();
}

void CTransparentStatic::SetTextFont(const QFont* font) {
    if (font == nullptr)
        return;
    setFont(*font);
    InvalidateParentBeneath();
}

void CTransparentStatic::SetFontHeight(int pixels) {
    setFont(TemplateFont(QStringLiteral("Arial"), pixels));
    InvalidateParentBeneath();
}

void CTransparentStatic::SetWindowText(const QString& text) {
    setText(text);
    InvalidateParentBeneath();
}

void CTransparentStatic::SetStaticStyle(DWORD style) {
    m_dwStyle = style;
    update();
}

// geometry() is in the parent's coordinates, which is what the parent's update takes, so exactly
// the label's rectangle is repainted beneath it before the label draws its text again.
void CTransparentStatic::InvalidateParentBeneath() {
    if (QWidget* parent = parentWidget())
        parent->update(geometry());
    update();
}

// Style bits can overlap: SS_WORDELLIPSIS (0xC000) contains both 0x4000 and 0x8000, so it yields
// DT_WORD_ELLIPSIS, DT_END_ELLIPSIS and DT_PATH_ELLIPSIS together. Any of these bits also fails
// the 0xC20C test, so such a label never wraps.
unsigned CTransparentStatic::DrawFlagsFromStyle(DWORD style) {
    unsigned flags = 0;
    if (style & SS_RIGHT)
        flags |= DT_RIGHT;
    if (style & SS_CENTER)
        flags |= DT_CENTER;
    if (style & SS_CENTERIMAGE)
        flags |= DT_VCENTER | DT_SINGLELINE;
    if (style & SS_NOPREFIX)
        flags |= DT_NOPREFIX;
    if (style & SS_WORDELLIPSIS)
        flags |= DT_WORD_ELLIPSIS;
    if (style & SS_ENDELLIPSIS)
        flags |= DT_END_ELLIPSIS;
    if (style & SS_PATHELLIPSIS)
        flags |= DT_PATH_ELLIPSIS;
    // Ellipses, centred image and the style-type bits 0x4 and 0x8 rule out
    // word breaking.
    if ((style & 0xC20Cu) == 0)
        flags |= DT_WORDBREAK;
    return flags;
}

void CTransparentStatic::paintEvent(QPaintEvent*) {
    const unsigned dt = DrawFlagsFromStyle(m_dwStyle);
    int flags = 0;
    // When both DT_RIGHT and DT_CENTER are set (style 0x3), right alignment wins.
    if (dt & DT_RIGHT)
        flags |= Qt::AlignRight;
    else if (dt & DT_CENTER)
        flags |= Qt::AlignHCenter;
    else
        flags |= Qt::AlignLeft;
    // Vertical centring needs single-line mode, which only SS_CENTERIMAGE turns on; every other
    // label is top-aligned.
    if (dt & DT_SINGLELINE)
        flags |= Qt::TextSingleLine | ((dt & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop);
    else
        flags |= Qt::AlignTop;
    if (dt & DT_WORDBREAK)
        flags |= Qt::TextWordWrap;
    if (!(dt & DT_NOPREFIX))
        flags |= Qt::TextShowMnemonic;

    QString shown = text();
    const QRect client = contentsRect();
    // The whole text is measured against the contents width in the label's current font. A mix of
    // path and end or word ellipsis still elides at the right.
    if (dt & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
        // A path ellipsis alone keeps both ends; otherwise the end goes.
        const Qt::TextElideMode mode =
            (dt & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) ? Qt::ElideRight : Qt::ElideMiddle;
        shown = QFontMetrics(font()).elidedText(shown, mode, client.width());
    }
    // Text only: nothing here fills or erases.
    QPainter dc(this);
    dc.setFont(font());
    dc.setPen(ColorFromRef(m_crText));
    dc.drawText(client, flags, shown);
}
