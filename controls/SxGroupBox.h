// Group box that draws its own frame (etched, double or flat, two line
// colours) and its caption (own font and colour, left, right or centred in a
// gap of the top line).
#pragma once

#include "platform/Win32Types.h"

#include <QFont>
#include <QGroupBox>

class CSxGroupBox : public QGroupBox {
    Q_OBJECT
public:
    // Caption placement, the values of the button alignment styles.
    static constexpr int ALIGN_LEFT = 0x100;
    static constexpr int ALIGN_RIGHT = 0x200;
    static constexpr int ALIGN_CENTER = 0x300;
    // Frame looks; any other value draws etched.
    static constexpr int FRAME_ETCHED = 11;
    static constexpr int FRAME_DOUBLE = 12;
    static constexpr int FRAME_FLAT = 0x8000;

    explicit CSxGroupBox(QWidget* parent = nullptr);
    explicit CSxGroupBox(const QString& caption, QWidget* parent = nullptr);
    ~CSxGroupBox() override;

    // 0 stands for the system colour (shadow for the first line, highlight for
    // the second); pass RGB(0, 0, 1) for black.
    void SetLineColors(COLORREF first, COLORREF second, bool redraw);
    void GetLineColors(COLORREF* first, COLORREF* second) const;
    void SetCaptionColor(COLORREF colour, bool redraw);
    // Arial (its metric twin) of the given size in tenths of a point, normal
    // weight.
    void SetCaptionFontSize(int tenthsOfPoint);
    // The caption is the group box's title; with redraw it is painted at once.
    void SetCaption(const QString& caption, bool redraw);
    // ALIGN_LEFT, ALIGN_RIGHT or ALIGN_CENTER; anything else means left.
    void SetCaptionAlignment(int alignment);
    // margin: from the left (or right) edge; raise: how far the caption's box
    // reaches above the top line.
    void SetCaptionOffsets(int margin, int raise);
    // FRAME_ETCHED, FRAME_DOUBLE or FRAME_FLAT; anything else means etched.
    void SetFrameStyle(int style);

    const QFont& GetCaptionFont() const { return m_captionFont; }
    int GetCaptionAlignment() const { return m_nAlignment; }
    int GetFrameStyle() const { return m_nFrameStyle; }
    COLORREF GetCaptionColor() const { return m_crCaption; }

    // Where the caption goes on the top line, from x1 to x2 (x1 == x2 for an
    // empty caption), and the top line's y, all in widget coordinates.
    struct CaptionGap {
        int x1;
        int x2;
        int y;
    };
    CaptionGap GetCaptionGap() const;
    // The area inside the frame's lines, in widget coordinates: what a control
    // in the group may cover and leave the whole frame in sight.
    QRect InsideFrame() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void DrawFrame(QPainter& dc, const CaptionGap& gap, const QColor& c1, const QColor& c2) const;

    COLORREF m_crLine1 = 0;
    COLORREF m_crLine2 = 0;
    COLORREF m_crDisabled1 = 0; // palette shadow, read at construction
    COLORREF m_crDisabled2 = 0; // palette highlight, read at construction
    bool m_bHideCaption = false;
    int m_nPenWidth = 1;
    COLORREF m_crCaption = 0;
    QFont m_captionFont;
    int m_nAlignment = ALIGN_LEFT;
    int m_nMargin = 8;
    int m_nRaise = 0;
    int m_nFrameStyle = FRAME_ETCHED;
};
