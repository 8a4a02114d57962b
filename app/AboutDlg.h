// The About box: program name and version, a rights line, OK.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QLabel* m_icon = nullptr;
    QLabel* m_lblVersion = nullptr;
    QLabel* m_lblRights = nullptr;
    QPushButton* m_btnOk = nullptr;
};
