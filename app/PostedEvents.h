// The Qt events that carry a posted window message or a message box from a
// worker thread to the window's thread.
#pragma once

#include "platform/MessageTarget.h"
#include "platform/Win32Types.h"

#include <QEvent>
#include <QString>

class CPostedMessageEvent : public QEvent {
public:
    CPostedMessageEvent(UINT message, WPARAM wParam, LPARAM lParam)
        : QEvent(TypeId()), m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    static QEvent::Type TypeId() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

class CPostedBoxEvent : public QEvent {
public:
    CPostedBoxEvent(QString caption, QString text, BoxIcon icon)
        : QEvent(TypeId()), m_caption(std::move(caption)), m_text(std::move(text)), m_icon(icon) {}
    static QEvent::Type TypeId() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    QString m_caption;
    QString m_text;
    BoxIcon m_icon;
};
