#include "AboutDlg.h"

#include "DialogUnits.h"

#include "res/Resources.h"

#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("关于 KX507"));
    setFont(DialogFont());
    const DialogBaseUnits base = BaseUnitsOf(font());
    setFixedSize(MapDialogSize(QSize(235, 55), base));

    // An icon static takes the icon's own size at its position.
    m_icon = new QLabel(this);
    const QRect iconRect = MapDialogRect(QRect(11, 17, 20, 20), base);
    m_icon->setPixmap(AppIcon().pixmap(32, 32));
    m_icon->setGeometry(QRect(iconRect.topLeft(), QSize(32, 32)));

    m_lblVersion = new QLabel(QStringLiteral("KX507 1.0 版"), this);
    m_lblVersion->setTextFormat(Qt::PlainText);
    m_lblVersion->setGeometry(MapDialogRect(QRect(40, 10, 119, 8), base));

    m_lblRights = new QLabel(QStringLiteral("Copyright (C) 2024"), this);
    m_lblRights->setTextFormat(Qt::PlainText);
    m_lblRights->setGeometry(MapDialogRect(QRect(40, 25, 119, 8), base));

    m_btnOk = new QPushButton(QStringLiteral("确定"), this);
    m_btnOk->setObjectName(QStringLiteral("1")); // IDOK
    m_btnOk->setDefault(true);
    m_btnOk->setGeometry(MapDialogRect(QRect(178, 7, 50, 14), base));
    connect(m_btnOk, &QPushButton::clicked, this, &QDialog::accept);
}
