// Progress bar that uncovers a fixed red-to-blue gradient: a given point of
// the bar always has the same colour, the position only decides how much of
// it shows. The rest of the bar is a light grey-blue background.
#pragma once

#include "platform/Win32Types.h"

#include <QProgressBar>
#include <QString>

class CGradientProgressCtrl : public QProgressBar {
    Q_OBJECT
public:
    explicit CGradientProgressCtrl(QWidget* parent = nullptr);
    ~CGradientProgressCtrl() override;

    // Sets the position to the lower bound as well.
    void SetRange(int lower, int upper);
    void SetPos(int pos);
    void SetStep(int step);
    // Adds the step; no wrap at the upper bound (beyond it the bar is empty).
    void StepIt();
    int GetPos() const { return m_nPos; }
    int GetLower() const { return m_nLower; }
    int GetUpper() const { return m_nUpper; }
    int GetStep() const { return m_nStep; }
    // Draws the percentage over the bar; off unless switched on.
    void SetShowPercent(bool show);

    // "%3.0f %%" of a percentage, e.g. " 50 %".
    static QString PercentText(float percent);

    static constexpr COLORREF kEmptyColor = 0xCBCDCB; // RGB(203, 205, 203)
    // Width of the border around the client area, in pixels.
    static constexpr int kBorder = 1;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void DrawGradient(QPainter& painter, const QRect& client, int length, int filled,
                      bool vertical) const;
    // Keeps QProgressBar's own value in step for accessibility and signals.
    void MirrorValue();

    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nStep = 10;
    int m_nPos = 0;
    COLORREF m_clrStart = 0x0000FF;    // RGB(255, 0, 0)
    COLORREF m_clrEnd = 0xFF0000;      // RGB(0, 0, 255)
    COLORREF m_clrBkGround = 0xDCCDC8; // RGB(200, 205, 220)
    COLORREF m_clrText = 0xFFFFFF;
    bool m_bShowPercent = false;
};
