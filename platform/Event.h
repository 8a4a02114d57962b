// Manual-reset event: stays signalled until Reset. Backed by an eventfd so
// that it can stand in a poll() list beside device descriptors.
#pragma once

class CEvent {
public:
    CEvent(); // created unsignalled
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    bool Set();
    bool Reset();
    bool IsSet() const;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};
