/*
 * Builds a fixed-size window that shows the custom controls side by side: bit buttons in each
 * look, gradient progress bars at chosen positions, transparent labels over a patterned backdrop,
 * and group boxes in each frame style, alignment and colour case. Each Add* function lays out one
 * section from the corner it is given and returns the y just below it. The constructor uses those
 * values to stack the sections: switch buttons on the left beside connect and help buttons on the
 * right, then bars beside labels, then the group boxes. Buttons that should show a hover or
 * pressed look are recorded in m_forced, and ForceLooks sends them synthetic events. The
 * constructor does not call ForceLooks.
 */
#include "Gallery.h"

#include "controls/BitButton.h"
#include "controls/ColorRef.h"
#include "controls/DialogFace.h"
#include "controls/GradientProgressCtrl.h"
#include "controls/SxGroupBox.h"
#include "controls/TransparentStatic.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>

#include <algorithm>
#include <string_view>

namespace {

constexpr int kMargin = 16;
constexpr int kRowGap = 12;

// Indexed by look column: 0 normal, 1 hover, 2 pressed, 3 disabled. Only the connect buttons use
// index 3.
const char* const kLookNames[] = {"normal", "hover", "pressed", "disabled"};

// Picture ids for one button row, passed to SetBitmaps in the order they are listed: three for
// state 0, three for state 1, and one for the disabled look. The name labels the row.
struct PictureSet {
    const char* name;
    unsigned state0[3];
    unsigned state1[3];
    unsigned disabled;
};

} // namespace

CGallery::CGallery(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("KX507 controls"));
    setFont(DialogFaceFont());
    int y = kMargin;
    const int left = kMargin;
    // The x where the right-hand column of sections starts.
    const int right = 620;
    const int switchBottom = AddSwitchButtons(left, y);
    const int connectBottom = AddConnectButtons(right, y);
    const int helpBottom = AddHelpButtons(right, connectBottom + kRowGap);
    // The next row starts below the taller of the two columns.
    y = std::max(switchBottom, helpBottom) + 2 * kRowGap;
    const int barsBottom = AddProgressBars(left, y);
    const int labelsBottom = AddLabels(right, y);
    y = std::max(barsBottom, labelsBottom) + 2 * kRowGap;
    y = AddGroupBoxes(left, y);
    // The height comes from the last section, so adding sections grows the window; the width is
    // fixed.
    setFixedSize(1170, y + kMargin);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(240, 240, 240));
    setPalette(pal);
    setAutoFillBackground(true);
}

// A plain 18-pixel-high QLabel parented to the gallery, used for section titles and row notes.
QLabel* CGallery::Caption(const QString& text, int x, int y, int w) {
    auto* label = new QLabel(text, this);
    label->setGeometry(x, y, w, 18);
    return label;
}

// No release follows the press, so nothing ends it after it is sent. Buttons flagged pressed are
// also flagged hover, so each pressed one receives an enter first.
void CGallery::ForceLooks() {
    for (const Forced& f : m_forced) {
        if (f.hover) {
            QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
            QApplication::sendEvent(f.button, &enter);
        }
        if (f.pressed) {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(f.button, &press);
        }
    }
}

// One row per state, one column per look.
int CGallery::AddSwitchButtons(int x, int y) {
    Caption(QStringLiteral("CBitButton: switch (133-138), state 0 and state 1"), x, y, 560);
    y += 22;
    // Columns are 196 pixels apart; each button row then advances 132 pixels plus the row gap.
    for (int look = 0; look < 3; ++look)
        Caption(QString::fromLatin1(kLookNames[look]), x + look * 196, y);
    y += 20;
    for (int state = 0; state < 2; ++state) {
        for (int look = 0; look < 3; ++look) {
            auto* b = new CBitButton(this);
            b->SetBitmaps(133, 134, 135, 136, 137, 138);
            b->SetState(state);
            b->move(x + look * 196, y);
            b->resize(b->sizeHint());
            // Look 1 gets hover, look 2 gets hover and press; look 0 gets no events.
            m_forced.append({b, look >= 1, look == 2});
        }
        y += 132 + kRowGap;
    }
    return y;
}

int CGallery::AddConnectButtons(int x, int y) {
    Caption(QStringLiteral("CBitButton: connect buttons (2010-2016, 2020-2026)"), x, y, 460);
    y += 22;
    for (int look = 0; look < 4; ++look)
        Caption(QString::fromLatin1(kLookNames[look]), x + 90 + look * 108, y, 100);
    y += 20;
    // Each set gives two rows, one per state, and four columns; the fourth column uses the
    // disabled picture.
    const PictureSet sets[] = {{"中文", {2011, 2013, 2012}, {2014, 2016, 2015}, 2010},
                               {"EN", {2021, 2023, 2022}, {2024, 2026, 2025}, 2020}};
    for (const PictureSet& set : sets) {
        for (int state = 0; state < 2; ++state) {
            Caption(QStringLiteral("%1, state %2").arg(QString::fromUtf8(set.name)).arg(state), x,
                    y + 10, 86);
            for (int look = 0; look < 4; ++look) {
                auto* b = new CBitButton(this);
                b->SetBitmaps(set.state0[0], set.state0[1], set.state0[2], set.state1[0],
                              set.state1[1], set.state1[2]);
                b->SetDisabledBitmaps(set.disabled, set.disabled);
                b->SetState(state);
                b->setEnabled(look != 3);
                b->move(x + 90 + look * 108, y);
                b->resize(b->sizeHint());
                // The disabled column (look 3) gets neither event; it only has setEnabled(false).
                m_forced.append({b, look == 1 || look == 2, look == 2});
            }
            // Connect rows are 44 pixels apart (36 + 8).
            y += 36 + 8;
        }
    }
    return y;
}

int CGallery::AddHelpButtons(int x, int y) {
    Caption(QStringLiteral("CBitButton: help (2000-2005)"), x, y, 300);
    y += 22;
    // Help buttons have only state-0 pictures; the zeros in the other fields are never passed, and
    // SetBitmaps receives 0 for all of state 1.
    const PictureSet sets[] = {{"中文", {2000, 2001, 2002}, {0, 0, 0}, 0},
                               {"EN", {2003, 2004, 2005}, {0, 0, 0}, 0}};
    for (const PictureSet& set : sets) {
        Caption(QString::fromUtf8(set.name), x, y + 12, 86);
        for (int look = 0; look < 3; ++look) {
            auto* b = new CBitButton(this);
            b->SetBitmaps(set.state0[0], set.state0[1], set.state0[2], 0, 0, 0);
            b->move(x + 90 + look * 108, y);
            b->resize(b->sizeHint());
            m_forced.append({b, look >= 1, look == 2});
        }
        y += 43 + 8;
    }
    return y;
}

int CGallery::AddProgressBars(int x, int y) {
    Caption(QStringLiteral("CGradientProgressCtrl"), x, y, 300);
    y += 24;
    struct Bar {
        const char* text;
        int lower, upper, pos;
        bool percent;
    };
    // The cases trace paintEvent's rule: pos 0 equals lower, and pos <= lower paints empty; pos 2
    // fills the bar; pos 3 is above upper and paints empty. For 7 of 0..10 the text reads " 70 %".
    const Bar bars[] = {{"0 of 0..2 (empty)", 0, 2, 0, false},
                        {"1 of 0..2", 0, 2, 1, false},
                        {"2 of 0..2 (full)", 0, 2, 2, false},
                        {"3 of 0..2 (beyond: empty)", 0, 2, 3, false},
                        {"7 of 0..10, percentage on", 0, 10, 7, true}};
    for (const Bar& b : bars) {
        Caption(QString::fromLatin1(b.text), x, y + 2, 190);
        auto* bar = new CGradientProgressCtrl(this);
        // SetRange resets the position to the lower bound, so SetPos has to follow it.
        bar->SetRange(b.lower, b.upper);
        bar->SetPos(b.pos);
        bar->SetShowPercent(b.percent);
        bar->setGeometry(x + 196, y, 300, 22);
        y += 22 + 8;
    }
    Caption(QStringLiteral("vertical, 0 / 1 / 2 of 0..2"), x, y + 2, 190);
    // Three vertical bars 40 pixels apart on the caption's row. The section ends 110 pixels lower
    // because they are the tallest thing in it.
    for (int pos = 0; pos <= 2; ++pos) {
        auto* bar = new CGradientProgressCtrl(this);
        bar->setOrientation(Qt::Vertical);
        bar->SetRange(0, 2);
        bar->SetPos(pos);
        bar->setGeometry(x + 196 + pos * 40, y, 22, 110);
    }
    return y + 110;
}

int CGallery::AddLabels(int x, int y) {
    Caption(QStringLiteral("CTransparentStatic over a patterned parent"), x, y, 400);
    y += 24;
    // A dense blue pattern makes it visible that the labels fill nothing. The labels are children
    // of the backdrop, so their geometry is in its coordinates.
    auto* backdrop = new QWidget(this);
    backdrop->setGeometry(x, y, 460, 150);
    QPalette pal = backdrop->palette();
    pal.setBrush(QPalette::Window, QBrush(QColor(120, 170, 230), Qt::Dense5Pattern));
    backdrop->setPalette(pal);
    backdrop->setAutoFillBackground(true);

    auto* ip = new CTransparentStatic(QStringLiteral("IP地址："), backdrop);
    ip->SetFontHeight(15);
    ip->setGeometry(10, 10, 120, 20);
    auto* red = new CTransparentStatic(QStringLiteral("Red text, 18 px"), backdrop);
    red->SetFontHeight(18);
    red->SetTextColor(RGB(200, 0, 0));
    red->setGeometry(10, 40, 200, 26);
    auto* centred = new CTransparentStatic(QStringLiteral("centred"), backdrop);
    centred->SetStaticStyle(CTransparentStatic::SS_CENTER);
    centred->SetFontHeight(15);
    centred->setGeometry(220, 10, 220, 20);
    auto* wrapped = new CTransparentStatic(
        QStringLiteral("A plain label breaks long text at word boundaries."), backdrop);
    wrapped->SetFontHeight(14);
    wrapped->setGeometry(220, 40, 220, 40);
    auto* ellipsis = new CTransparentStatic(
        QStringLiteral("An end ellipsis cuts what does not fit on its line"), backdrop);
    ellipsis->SetStaticStyle(CTransparentStatic::SS_ENDELLIPSIS);
    ellipsis->SetFontHeight(14);
    ellipsis->setGeometry(10, 100, 220, 20);
    return y + 150;
}

int CGallery::AddGroupBoxes(int x, int y) {
    Caption(QStringLiteral("CSxGroupBox"), x, y, 300);
    y += 24;
    struct Box {
        const char* caption;
        COLORREF c1, c2;
        bool setColours;
        int style;
        int align;
        bool enabled;
        const char* note;
    };
    // Black is written as RGB(0, 0, 1) because a zero COLORREF makes SetLineColors fall back to
    // the palette colours read at construction.
    const COLORREF red = RGB(255, 0, 1);
    const COLORREF black = RGB(0, 0, 1);
    // The first two boxes differ only in whether SetLineColors runs: without it the line fields
    // keep their initial 0; with (0, 0) they take the palette shadow and highlight. The "Disabled"
    // box shows its frame in the palette colours and no caption.
    const Box boxes[] = {
        {"串口连接", 0, 0, false, CSxGroupBox::FRAME_ETCHED, CSxGroupBox::ALIGN_CENTER, true,
         "no colour call"},
        {"USB连接", 0, 0, true, CSxGroupBox::FRAME_ETCHED, CSxGroupBox::ALIGN_CENTER, true,
         "SetLineColors(0, 0)"},
        {"网络连接", red, red, true, CSxGroupBox::FRAME_ETCHED, CSxGroupBox::ALIGN_CENTER, true,
         "RGB(255,0,1): link open"},
        {"RS485 CONNECTION", black, black, true, CSxGroupBox::FRAME_ETCHED,
         CSxGroupBox::ALIGN_CENTER, true, "RGB(0,0,1): link closed"},
        {"Disabled", red, red, true, CSxGroupBox::FRAME_ETCHED, CSxGroupBox::ALIGN_LEFT, false,
         "disabled: no caption"},
        {"Left", RGB(0, 90, 200), RGB(150, 200, 255), true, CSxGroupBox::FRAME_ETCHED,
         CSxGroupBox::ALIGN_LEFT, true, "etched, left"},
        {"Right", RGB(0, 90, 200), RGB(150, 200, 255), true, CSxGroupBox::FRAME_FLAT,
         CSxGroupBox::ALIGN_RIGHT, true, "flat, right"},
        {"Double", RGB(0, 90, 200), RGB(150, 200, 255), true, CSxGroupBox::FRAME_DOUBLE,
         CSxGroupBox::ALIGN_CENTER, true, "double, centred"},
        {"", red, red, true, CSxGroupBox::FRAME_ETCHED, CSxGroupBox::ALIGN_CENTER, true,
         "empty caption: no gap"},
        {"中控命令生成器", black, black, true, CSxGroupBox::FRAME_ETCHED, CSxGroupBox::ALIGN_CENTER,
         true, "caption colour, 12 pt"},
    };
    // Five boxes per row; the column pitch is 222 pixels (206 + 16) and the row pitch is 118 (78 +
    // 40), which leaves room under each row.
    const int w = 206, h = 78, perRow = 5;
    int i = 0;
    for (const Box& b : boxes) {
        const int bx = x + (i % perRow) * (w + 16);
        const int by = y + (i / perRow) * (h + 40);
        auto* box = new CSxGroupBox(this);
        box->setGeometry(bx, by, w, h);
        box->SetCaption(QString::fromUtf8(b.caption), false);
        if (b.setColours)
            box->SetLineColors(b.c1, b.c2, false);
        box->SetFrameStyle(b.style);
        box->SetCaptionAlignment(b.align);
        // The one box with its own caption colour and 12-point font is picked by its note text;
        // string_view compares the characters, not the pointers.
        if (b.note == std::string_view("caption colour, 12 pt")) {
            box->SetCaptionColor(RGB(0, 120, 60), false);
            box->SetCaptionFontSize(120);
        }
        box->setEnabled(b.enabled);
        // The note sits inside the box, about half way down, indented 8 pixels from each side.
        Caption(QString::fromUtf8(b.note), bx + 8, by + h / 2 - 2, w - 16);
        ++i;
    }
    // Rounds the row count up: 10 boxes make 2 rows, so the section ends 236 pixels below the
    // grid's top.
    return y + ((i + perRow - 1) / perRow) * (h + 40);
}
