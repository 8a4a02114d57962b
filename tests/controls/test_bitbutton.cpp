#include "RenderProbe.h"

#include "controls/BitButton.h"
#include "controls/ColorRef.h"
#include "res/Resources.h"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Connect-button pictures: every look of both states and both disabled
// pictures differ, so a wrong choice always shows.
constexpr unsigned kN0 = 2011, kH0 = 2013, kP0 = 2012;
constexpr unsigned kN1 = 2014, kH1 = 2016, kP1 = 2015;
constexpr unsigned kD0 = 2010, kD1 = 2020;

void Send(QWidget* w, const std::string& step) {
    const QPointF at(5, 5);
    if (step == "enter") {
        QEnterEvent e(at, at, at);
        QApplication::sendEvent(w, &e);
    } else if (step == "leave") {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    } else if (step == "move") {
        QMouseEvent e(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    } else if (step == "dragout" || step == "dragin") {
        // A move with the left button held, outside the button or back over it.
        const QPointF to = step == "dragout" ? QPointF(-20, -20) : at;
        QMouseEvent e(QEvent::MouseMove, to, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    } else if (step == "releaseout") {
        const QPointF out(-20, -20);
        QMouseEvent e(QEvent::MouseButtonRelease, out, out, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    } else if (step == "press" || step == "release" || step == "dblclick") {
        const QEvent::Type type = step == "press"     ? QEvent::MouseButtonPress
                                  : step == "release" ? QEvent::MouseButtonRelease
                                                      : QEvent::MouseButtonDblClick;
        const Qt::MouseButtons held = step == "release" ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, at, at, Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    } else {
        ADD_FAILURE() << "unknown step " << step;
    }
}

void SendAll(QWidget* w, const std::string& steps) {
    std::istringstream in(steps);
    for (std::string step; std::getline(in, step, ',');)
        if (!step.empty())
            Send(w, step);
}

class BitButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent.resize(400, 300);
        button = new CBitButton(&parent);
        button->setGeometry(10, 20, 50, 14);
        button->SetBitmaps(kN0, kH0, kP0, kN1, kH1, kP1);
        button->SetDisabledBitmaps(kD0, kD1);
    }

    // The first paint may resize the button; the second shows the result.
    QImage Shown() {
        button->grab();
        return Grab(*button);
    }

    void ExpectShows(unsigned id) {
        const QImage shown = Shown();
        const QImage picture = BitmapImage(id);
        ASSERT_FALSE(picture.isNull()) << id;
        EXPECT_EQ(shown.size(), picture.size()) << "picture " << id;
        EXPECT_TRUE(shown == picture) << "the button does not show picture " << id;
    }

    QWidget parent;
    CBitButton* button = nullptr;
};

struct LookCase {
    const char* steps;
    int state;
    bool enabled;
    unsigned expected;
};

void PrintTo(const LookCase& c, std::ostream* os) {
    *os << "steps \"" << c.steps << "\" state " << c.state << (c.enabled ? "" : " disabled")
        << " -> " << c.expected;
}

class BitButtonLook : public BitButtonTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(BitButtonLook, ShowsThePictureOfFlagsStateAndEnabled) {
    const LookCase& c = GetParam();
    button->SetState(c.state);
    button->setEnabled(c.enabled);
    SendAll(button, c.steps);
    ExpectShows(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Mouse, BitButtonLook,
                         ::testing::Values(
                             // state 0
                             LookCase{"", 0, true, kN0}, LookCase{"enter", 0, true, kH0},
                             LookCase{"move", 0, true, kH0}, LookCase{"enter,press", 0, true, kP0},
                             LookCase{"enter,press,release", 0, true, kH0},
                             LookCase{"enter,leave", 0, true, kN0},
                             // pressed shows only together with hover
                             LookCase{"press", 0, true, kN0},
                             LookCase{"enter,press,leave", 0, true, kN0},
                             LookCase{"enter,press,leave,enter", 0, true, kP0},
                             // the second press of a double-click is not a pressed look
                             LookCase{"enter,press,release,dblclick", 0, true, kH0},
                             // held and dragged off: normal; back over it: pressed
                             LookCase{"enter,press,dragout", 0, true, kN0},
                             LookCase{"enter,press,dragout,dragin", 0, true, kP0},
                             LookCase{"enter,press,dragout,releaseout", 0, true, kN0},
                             LookCase{"enter,press,dragout", 1, true, kN1},
                             // state 1, and 2 behaving like 1
                             LookCase{"", 1, true, kN1}, LookCase{"enter", 1, true, kH1},
                             LookCase{"enter,press", 1, true, kP1}, LookCase{"", 2, true, kN1},
                             LookCase{"enter", 2, true, kH1}, LookCase{"enter,press", 2, true, kP1},
                             LookCase{"", -1, true, kN1},
                             // disabled: the disabled picture of the state, whatever the mouse does
                             LookCase{"", 0, false, kD0}, LookCase{"enter,press", 0, false, kD0},
                             LookCase{"", 1, false, kD1}, LookCase{"enter", 2, false, kD1}));

// What the owner hears: a click only for a press and a release over the
// button; a double-click is one click.
struct ClickCase {
    const char* name;
    const char* steps;
    int clicks;
};

void PrintTo(const ClickCase& c, std::ostream* os) {
    *os << c.name;
}

class BitButtonClicks : public BitButtonTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(BitButtonClicks, CountsOneClickPerPressAndReleaseOverIt) {
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
    SendAll(button, GetParam().steps);
    EXPECT_EQ(clicks, GetParam().clicks);
    EXPECT_FALSE(button->IsPressed());
}

INSTANTIATE_TEST_SUITE_P(
    Mouse, BitButtonClicks,
    ::testing::Values(ClickCase{"Click", "enter,press,release", 1},
                      ClickCase{"DoubleClick", "enter,press,release,dblclick,release", 1},
                      ClickCase{"TwoClicks", "enter,press,release,press,release", 2},
                      ClickCase{"ReleasedOutside", "enter,press,dragout,releaseout", 0},
                      ClickCase{"DraggedBackIn", "enter,press,dragout,dragin,release", 1}),
    [](const auto& p) { return std::string(p.param.name); });

struct FallbackCase {
    unsigned n1, h1, p1;
    unsigned expected[3]; // normal, hover, pressed in state 1
};

class BitButtonFallback : public BitButtonTest,
                          public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(BitButtonFallback, ZeroInStateOneTakesStateZeroPicture) {
    const FallbackCase& c = GetParam();
    button->SetBitmaps(kN0, kH0, kP0, c.n1, c.h1, c.p1);
    button->SetState(1);
    ExpectShows(c.expected[0]);
    SendAll(button, "enter");
    ExpectShows(c.expected[1]);
    SendAll(button, "press");
    ExpectShows(c.expected[2]);
}

INSTANTIATE_TEST_SUITE_P(SetBitmaps, BitButtonFallback,
                         ::testing::Values(FallbackCase{0, 0, 0, {kN0, kH0, kP0}},
                                           FallbackCase{kN1, 0, 0, {kN1, kH0, kP0}},
                                           FallbackCase{0, kH1, 0, {kN0, kH1, kP0}},
                                           FallbackCase{0, 0, kP1, {kN0, kH0, kP1}},
                                           FallbackCase{kN1, kH1, kP1, {kN1, kH1, kP1}}));

TEST_F(BitButtonTest, TakesPictureSizeAtFirstPaintAndKeepsItsCorner) {
    EXPECT_EQ(button->geometry(), QRect(10, 20, 50, 14));
    button->grab();
    EXPECT_EQ(button->geometry(), QRect(10, 20, 100, 36));
    // A picture of another size: the next paint follows it, same corner.
    button->SetBitmaps(133, 134, 135, 136, 137, 138);
    button->grab();
    EXPECT_EQ(button->geometry(), QRect(10, 20, 180, 132));
}

TEST_F(BitButtonTest, ShownWindowResizesButtonOnItsOwnPaint) {
    button->move(30, 40);
    ASSERT_TRUE(ShowAndWait(parent));
    // Until the paint has reached the window, or a generous bound.
    SettleUntil([&] {
        return button->geometry() == QRect(30, 40, 100, 36) &&
               Backing(parent).copy(button->geometry()) == BitmapImage(kN0);
    });
    EXPECT_EQ(button->geometry(), QRect(30, 40, 100, 36));
    const QImage window = Backing(parent);
    EXPECT_TRUE(window.copy(button->geometry()) == BitmapImage(kN0))
        << "the window does not show the picture where the button is";
}

TEST_F(BitButtonTest, NoPictureShowsButtonFaceAndKeepsSize) {
    button->SetBitmaps(0, 0, 0, 0, 0, 0);
    // A number that names no picture is treated like 0.
    button->SetDisabledBitmaps(9999, 9999);
    for (bool enabled : {true, false}) {
        button->setEnabled(enabled);
        const QImage shown = Shown();
        EXPECT_EQ(button->size(), QSize(50, 14));
        const QColor face = button->palette().color(QPalette::Button);
        EXPECT_EQ(CountPixels(shown, shown.rect(), [&](QColor c) { return c != face; }), 0)
            << "enabled " << enabled;
    }
}

TEST_F(BitButtonTest, ShowsHandCursorWithHotSpotAtFingertip) {
    const QCursor cursor = button->cursor();
    ASSERT_EQ(cursor.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cursor.hotSpot(), QPoint(5, 0));
    EXPECT_EQ(cursor.pixmap().size(), QSize(32, 32));
    EXPECT_TRUE(cursor.pixmap().toImage() == HandCursor().pixmap().toImage());
    button->SetUseHandCursor(false);
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    button->SetUseHandCursor(true);
    EXPECT_EQ(button->cursor().shape(), Qt::BitmapCursor);
}

TEST_F(BitButtonTest, LinkedButtonFollowsButNotTheReverse) {
    CBitButton follower(&parent);
    follower.SetBitmaps(kN0, kH0, kP0, kN1, kH1, kP1);
    button->SetLinkedButton(&follower);

    button->SetState(1);
    EXPECT_EQ(follower.GetState(), 1);
    follower.grab();
    EXPECT_TRUE(Grab(follower) == BitmapImage(kN1));

    follower.SetState(0);
    EXPECT_EQ(button->GetState(), 1);
    ExpectShows(kN1);

    button->SetState(2);
    EXPECT_EQ(follower.GetState(), 2);
}

TEST_F(BitButtonTest, LinkCycleEndsAndBothFollow) {
    CBitButton other(&parent);
    button->SetLinkedButton(&other);
    other.SetLinkedButton(button);
    button->SetState(1);
    EXPECT_EQ(button->GetState(), 1);
    EXPECT_EQ(other.GetState(), 1);
    other.SetState(0);
    EXPECT_EQ(button->GetState(), 0);
    EXPECT_EQ(other.GetState(), 0);
}

TEST_F(BitButtonTest, DestroyedLinkedButtonIsForgotten) {
    auto* follower = new CBitButton(&parent);
    button->SetLinkedButton(follower);
    delete follower;
    button->SetState(1); // must not touch the deleted button
    EXPECT_EQ(button->GetState(), 1);
}

struct KindCase {
    bool checkable;
    bool autoExclusive;
    CBitButton::Kind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << "checkable " << c.checkable << " autoExclusive " << c.autoExclusive;
}

class BitButtonKind : public BitButtonTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(BitButtonKind, OnlyPlainPushButtonsShowPictures) {
    const KindCase& c = GetParam();
    button->setCheckable(c.checkable);
    button->setAutoExclusive(c.autoExclusive);
    EXPECT_EQ(button->GetKind(), c.kind);
    const QImage shown = Shown();
    const QImage picture = BitmapImage(kN0);
    if (c.kind == CBitButton::KIND_PAINTED) {
        EXPECT_TRUE(shown == picture);
        return;
    }
    EXPECT_EQ(button->size(), QSize(50, 14)) << "a button that is not painted keeps its size";
    const QColor corner = PixelAt(shown, 25, 7);
    const int others = CountPixels(shown, shown.rect(), [&](QColor px) { return px != corner; });
    if (c.kind == CBitButton::KIND_NOT_DRAWN)
        EXPECT_EQ(others, 0) << "a not-drawn button left paint";
    else
        EXPECT_GT(others, 0) << "Qt's own painting did not run";
}

INSTANTIATE_TEST_SUITE_P(Styles, BitButtonKind,
                         ::testing::Values(KindCase{false, false, CBitButton::KIND_PAINTED},
                                           KindCase{false, true, CBitButton::KIND_PAINTED},
                                           KindCase{true, false, CBitButton::KIND_DEFAULT},
                                           KindCase{true, true, CBitButton::KIND_NOT_DRAWN}));

// Captions: no pictures, a large bold caption, one colour per look and state.
struct CaptionCase {
    const char* steps;
    int state;
    COLORREF expected;
};

void PrintTo(const CaptionCase& c, std::ostream* os) {
    *os << "steps \"" << c.steps << "\" state " << c.state;
}

class BitButtonCaption : public BitButtonTest, public ::testing::WithParamInterface<CaptionCase> {
protected:
    void SetUp() override {
        BitButtonTest::SetUp();
        button->SetBitmaps(0, 0, 0, 0, 0, 0);
        button->setGeometry(10, 20, 160, 80);
        font.setPixelSize(40);
        font.setBold(true);
        button->SetFonts(&font, &font, &font, nullptr, nullptr, nullptr);
        button->SetTextColors(RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0),
                              RGB(0, 255, 255), RGB(255, 0, 255));
        button->setText(QStringLiteral("MM"));
    }
    QFont font;
};

TEST_P(BitButtonCaption, DrawsCaptionInColourOfLookAndState) {
    const CaptionCase& c = GetParam();
    button->SetState(c.state);
    SendAll(button, c.steps);
    const QImage shown = Shown();
    const QColor want = ColorFromRef(c.expected);
    EXPECT_GT(CountPixels(shown, shown.rect(), [&](QColor px) { return px == want; }), 50)
        << "no caption in " << Rgb(want);
    const COLORREF all[] = {RGB(255, 0, 0),   RGB(0, 255, 0),   RGB(0, 0, 255),
                            RGB(255, 255, 0), RGB(0, 255, 255), RGB(255, 0, 255)};
    for (COLORREF other : all) {
        if (other == c.expected)
            continue;
        EXPECT_EQ(
            CountPixels(shown, shown.rect(), [&](QColor px) { return px == ColorFromRef(other); }),
            0)
            << "caption also in " << Rgb(ColorFromRef(other));
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, BitButtonCaption,
                         ::testing::Values(CaptionCase{"", 0, RGB(255, 0, 0)},
                                           CaptionCase{"enter", 0, RGB(0, 255, 0)},
                                           CaptionCase{"enter,press", 0, RGB(0, 0, 255)},
                                           CaptionCase{"", 1, RGB(255, 255, 0)},
                                           CaptionCase{"enter", 1, RGB(0, 255, 255)},
                                           CaptionCase{"enter,press", 1, RGB(255, 0, 255)}));

TEST_F(BitButtonTest, DisabledCaptionIsEngravedInSystemColours) {
    button->SetBitmaps(0, 0, 0, 0, 0, 0);
    button->SetDisabledBitmaps(0, 0);
    button->setGeometry(10, 20, 160, 80);
    QFont font;
    font.setPixelSize(40);
    font.setBold(true);
    button->setFont(font);
    button->setText(QStringLiteral("MM"));
    QPalette pal = button->palette();
    pal.setColor(QPalette::Light, QColor(250, 250, 0));
    pal.setColor(QPalette::Dark, QColor(0, 0, 130));
    button->setPalette(pal);
    button->setEnabled(false);
    const QImage shown = Shown();
    for (const QColor& want : {QColor(250, 250, 0), QColor(0, 0, 130)})
        EXPECT_GT(CountPixels(shown, shown.rect(), [&](QColor px) { return px == want; }), 20)
            << Rgb(want);
}

TEST_F(BitButtonTest, TextOffsetDrawsCaptionFromLoweredTop) {
    button->SetBitmaps(0, 0, 0, 0, 0, 0);
    button->setGeometry(10, 20, 160, 100);
    QFont font;
    font.setPixelSize(20);
    button->setFont(font);
    button->setText(QStringLiteral("MM"));
    button->SetTextColors(RGB(255, 0, 0), 0, 0, 0, 0, 0);
    auto inkTop = [&] {
        const QImage shown = Shown();
        for (int y = 0; y < shown.height(); ++y)
            if (CountPixels(shown, QRect(0, y, shown.width(), 1),
                            [](QColor px) { return px.red() > 200 && px.green() < 60; }) > 0)
                return y;
        return -1;
    };
    const int centred = inkTop();
    button->SetTextOffset(true, 70);
    const int lowered = inkTop();
    EXPECT_GT(centred, 20);
    EXPECT_LT(centred, 60);
    EXPECT_GE(lowered, 70);
}

} // namespace
