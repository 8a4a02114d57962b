#include "MessageTarget.h"

std::atomic<IMessageTarget*> g_pMainDlg{nullptr};

void PostToMain(UINT message, WPARAM wParam, LPARAM lParam) {
    if (IMessageTarget* target = g_pMainDlg.load())
        target->PostMessage(message, wParam, lParam);
}

void PostBoxToMain(const std::string& caption, const std::string& text, BoxIcon icon) {
    if (IMessageTarget* target = g_pMainDlg.load())
        target->PostBox(caption, text, icon);
}

void NotifyReplyToMain(BYTE command, BYTE subject, bool queued) {
    if (IMessageTarget* target = g_pMainDlg.load())
        target->OnReply(command, subject, queued);
}
