// Text label that paints no background of its own: the parent's background
// stays visible around and between the letters.
//
// Changing the text repaints the parent beneath the label first, so no trace of
// a longer old text remains. SetWindowText does that explicitly; a plain
// QLabel::setText gets the same result because the label is not opaque, and Qt
// repaints a non-opaque widget's parent under every update of the widget.
#pragma once

#include "platform/Win32Types.h"

#include <QFont>
#include <QLabel>

class CTransparentStatic : public QLabel {
    Q_OBJECT
public:
    // Static-text style bits that decide how the text is laid out.
    static constexpr DWORD SS_LEFT = 0x0;
    static constexpr DWORD SS_CENTER = 0x1;
    static constexpr DWORD SS_RIGHT = 0x2;
    static constexpr DWORD SS_NOPREFIX = 0x80;
    static constexpr DWORD SS_CENTERIMAGE = 0x200;
    static constexpr DWORD SS_ENDELLIPSIS = 0x4000;
    static constexpr DWORD SS_PATHELLIPSIS = 0x8000;
    static constexpr DWORD SS_WORDELLIPSIS = 0xC000;
    // Text-drawing flags the style bits turn into.
    static constexpr unsigned DT_CENTER = 0x1;
    static constexpr unsigned DT_RIGHT = 0x2;
    static constexpr unsigned DT_VCENTER = 0x4;
    static constexpr unsigned DT_WORDBREAK = 0x10;
    static constexpr unsigned DT_SINGLELINE = 0x20;
    static constexpr unsigned DT_NOPREFIX = 0x800;
    static constexpr unsigned DT_PATH_ELLIPSIS = 0x4000;
    static constexpr unsigned DT_END_ELLIPSIS = 0x8000;
    static constexpr unsigned DT_WORD_ELLIPSIS = 0x40000;

    explicit CTransparentStatic(QWidget* parent = nullptr);
    explicit CTransparentStatic(const QString& text, QWidget* parent = nullptr);
    ~CTransparentStatic() override;

    void SetTextColor(COLORREF colour);
    // The font stays the caller's; the label keeps a copy. Null is ignored.
    void SetTextFont(const QFont* font);
    // Arial (its metric twin), normal weight, of the given pixel height.
    void SetFontHeight(int pixels);
    // Sets the text and has the parent repaint the area beneath the label.
    void SetWindowText(const QString& text);
    // Static-text style bits (SS_*); the default is a plain left-aligned,
    // word-wrapping label. QLabel's alignment and word-wrap are not used.
    void SetStaticStyle(DWORD style);
    DWORD GetStaticStyle() const { return m_dwStyle; }
    COLORREF GetTextColor() const { return m_crText; }

    static unsigned DrawFlagsFromStyle(DWORD style);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void InvalidateParentBeneath();

    COLORREF m_crText = 0;
    DWORD m_dwStyle = SS_LEFT;
};
