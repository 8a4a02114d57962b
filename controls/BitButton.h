// Picture push button: one image each for normal, hover and pressed, a
// disabled image, all twice (state 0 and state 1), and a pointing-hand cursor.
#pragma once

#include "platform/Win32Types.h"

#include <QCursor>
#include <QPointer>
#include <QPushButton>

class QFont;

class CBitButton : public QPushButton {
    Q_OBJECT
public:
    // How the button is drawn. A Qt push button has no owner-draw style, so
    // the kind follows the Qt properties that match the window styles:
    // checkable + auto-exclusive (an auto radio button) is not drawn at all,
    // checkable alone (an auto check box) keeps Qt's own painting, anything
    // else is painted from the pictures.
    enum Kind { KIND_PAINTED = 0, KIND_DEFAULT = 2, KIND_NOT_DRAWN = 4 };

    explicit CBitButton(QWidget* parent = nullptr);
    ~CBitButton() override;

    // State-0 numbers are stored as given; a 0 among the state-1 numbers takes
    // the state-0 number of the same look. No repaint.
    void SetBitmaps(unsigned n0, unsigned h0, unsigned p0, unsigned n1, unsigned h1, unsigned p1);
    // Repaints.
    void SetDisabledBitmaps(unsigned d0, unsigned d1);
    // Any non-zero value selects state 1. Passed on to the linked button;
    // repaints.
    void SetState(int state);
    int GetState() const { return m_nState; }
    // Caption colours: normal, hover, pressed of state 0, then of state 1.
    void SetTextColors(COLORREF n0, COLORREF h0, COLORREF p0, COLORREF n1, COLORREF h1,
                       COLORREF p1);
    // Caption fonts, not owned; null leaves the widget's font. A null among
    // the state-1 fonts takes the state-0 font of the same look.
    void SetFonts(const QFont* n0, const QFont* h0, const QFont* p0, const QFont* n1,
                  const QFont* h1, const QFont* p1);
    // Draws the caption from the top edge lowered by the offset, instead of
    // centred.
    void SetTextOffset(bool enable, int pixels);
    // A button that follows every SetState of this one (not the reverse).
    void SetLinkedButton(CBitButton* linked);
    void SetUseHandCursor(bool use);

    Kind GetKind() const;
    // The picture number the current flags, state and enabled state select.
    unsigned CurrentBitmap() const;
    bool IsHover() const { return m_bHover; }
    bool IsPressed() const { return m_bPressed; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum Look { LOOK_NORMAL = 0, LOOK_HOVER = 1, LOOK_PRESSED = 2 };
    Look CurrentLook() const;
    bool IsState1() const { return m_nState != 0; }
    void PaintCaption(QPainter& painter);
    void ApplyCursor();

    unsigned m_nBitmap0[3] = {0, 0, 0};
    COLORREF m_crText0[3] = {0, 0, 0};
    const QFont* m_pFont0[3] = {nullptr, nullptr, nullptr};
    int m_nState = 0;
    unsigned m_nBitmap1[3] = {0, 0, 0};
    COLORREF m_crText1[3] = {0, 0, 0};
    const QFont* m_pFont1[3] = {nullptr, nullptr, nullptr};
    unsigned m_nDisabled1 = 0;
    unsigned m_nDisabled0 = 0;
    bool m_bHover = false;
    bool m_bPressed = false;
    bool m_bTextOffset = false;
    int m_nTextOffset = 4;
    QPointer<CBitButton> m_pLinked; // not owned; cleared if it is destroyed first
    QCursor m_hHandCursor;
    bool m_bHasHandCursor = false;
    bool m_bUseHandCursor = true;
    // Set while SetState runs, so that linked buttons that happen to form a
    // cycle end instead of recursing without end.
    bool m_bInSetState = false;
};
