// A window that shows every custom control in each of its looks.
#pragma once

#include <QWidget>

class CBitButton;
class QLabel;

class CGallery : public QWidget {
    Q_OBJECT
public:
    explicit CGallery(QWidget* parent = nullptr);

    // Puts the buttons that show hover and pressed looks into those looks;
    // call after the window is shown (showing resets the mouse state).
    void ForceLooks();

private:
    QLabel* Caption(const QString& text, int x, int y, int w = 200);
    int AddSwitchButtons(int x, int y);
    int AddConnectButtons(int x, int y);
    int AddHelpButtons(int x, int y);
    int AddProgressBars(int x, int y);
    int AddGroupBoxes(int x, int y);
    int AddLabels(int x, int y);

    struct Forced {
        CBitButton* button;
        bool hover;
        bool pressed;
    };
    QList<Forced> m_forced;
};
