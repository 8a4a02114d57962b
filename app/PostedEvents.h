// The Qt events that carry a posted window message or a message box from a
// worker thread to the window's thread.
#pragma once

#include "platform/MessageTarget.h"
#include "platform/Win32Types.h"

#include <QEvent>
#include <QString>

// One registered event type per derived class.
template <class Derived> class CTypedEvent : public QEvent {
public:
    CTypedEvent() : QEvent(TypeId()) {}
    static QEvent::Type TypeId() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
};

class CPostedMessageEvent : public CTypedEvent<CPostedMessageEvent> {
public:
    CPostedMessageEvent(UINT message, WPARAM wParam, LPARAM lParam)
        : m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

class CPostedBoxEvent : public CTypedEvent<CPostedBoxEvent> {
public:
    CPostedBoxEvent(QString caption, QString text, BoxIcon icon)
        : m_caption(std::move(caption)), m_text(std::move(text)), m_icon(icon) {}
    QString m_caption;
    QString m_text;
    BoxIcon m_icon;
};
