#include "Command.h"

#include "Session.h"
#include "VersionInfo.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsSpace(BYTE b) {
    return b == ' ' || (b >= '\t' && b <= '\r');
}

struct MainVersion {
    int value = 0;
    std::size_t firstDigit = 0; // where its digits begin in m_byVersion
    std::size_t digits = 0;     // how many there are (0: none, the value is 0)
};

// atoi over version[from..14]: white space, one sign, digits.
MainVersion ReadMainVersion(const BYTE* version, std::size_t from) {
    std::size_t i = from;
    while (i < STATE_SIZE && IsSpace(version[i]))
        ++i;
    bool negative = false;
    if (i < STATE_SIZE && (version[i] == '+' || version[i] == '-')) {
        negative = version[i] == '-';
        ++i;
    }
    MainVersion result;
    result.firstDigit = i;
    long value = 0;
    while (i < STATE_SIZE && version[i] >= '0' && version[i] <= '9') {
        if (value < 1000000)
            value = value * 10 + (version[i] - '0');
        ++i;
    }
    result.digits = i - result.firstDigit;
    result.value = static_cast<int>(negative ? -value : value);
    return result;
}

// The assembled reply as it came: the check and terminator bytes are kept in
// the bookkeeping bytes, not after the payload.
void TapReply(CSession& session, int kind, const BYTE* r) {
    if (!session.HasFrameTap())
        return;
    BYTE frame[OFF_PAYLOAD + MAX_REPLY_LENGTH + 2];
    const std::size_t n = r[OFF_LENGTH];
    std::memcpy(frame, r, OFF_PAYLOAD + n);
    frame[OFF_PAYLOAD + n] = r[BK_CHECK_COPY];
    frame[OFF_PAYLOAD + n + 1] = r[BK_END_COPY];
    session.TapFrame(FrameDirection::Received, kind, frame, OFF_PAYLOAD + n + 2);
}

} // namespace

CCommand::CCommand(CSession& session) : m_session(session) {}

// Runs end at a change of kind and at a frame; a long one is cut into lines
// of kRawLine bytes so that the view shows it while it lasts.
void CCommand::TapRaw(int kind, WireNote note, const BYTE* bytes, std::size_t count) {
    constexpr std::size_t kRawLine = 32;
    if (count == 0 || kind < 1 || kind > 3 || !m_session.HasFrameTap())
        return;
    RawRun& run = m_raw[kind];
    if (run.note != note)
        FlushRaw(kind);
    run.note = note;
    for (std::size_t i = 0; i < count; ++i) {
        run.bytes.push_back(bytes[i]);
        if (run.bytes.size() >= kRawLine)
            FlushRaw(kind);
    }
}

void CCommand::FlushRaw(int kind) {
    if (kind < 1 || kind > 3 || m_raw[kind].bytes.empty())
        return;
    RawRun& run = m_raw[kind];
    m_session.TapFrame(FrameDirection::Received, kind, run.bytes.data(), run.bytes.size(),
                       run.note);
    run.bytes.clear();
}

int CCommand::Receive(int kind, const BYTE* data, int count) {
    if (count <= 0 || data == nullptr)
        return 0;
    BYTE* r = m_session.RecvBufFor(kind);
    const BYTE* t = m_session.SendBufFor(kind);
    if (!r)
        return 0;
    // A USB input report is zero-filled after the bytes the device sent: the
    // fill is no wire data, so it is never shown as noise or trailing bytes.
    int wireEnd = count;
    if (kind == LINK_USB) {
        while (wireEnd > 0 && data[wireEnd - 1] == 0)
            --wireEnd;
    }
    const auto rest = [&](int k) { return static_cast<std::size_t>(std::max(wireEnd - k, 0)); };
    // What one read brought shows by the end of it; a link that hands over a
    // byte at a time gathers its run until something else comes.
    const auto result = [&](int value) {
        if (count > 1)
            FlushRaw(kind);
        return value;
    };

    bool complete = false;
    int k = 0;
    for (; k < count && !complete; ++k) {
        const BYTE b = data[k];
        if (r[BK_RX_SYNCED] == 0) {
            if (b == SYNC_BYTE) {
                r[r[BK_RX_COUNT]] = b;
                if (++r[BK_RX_COUNT] >= 3) {
                    r[BK_RX_SYNCED] = 1;
                    FlushRaw(kind); // the noise before this reply ends here
                }
            } else if (k < wireEnd) {
                TapRaw(kind, WireNote::Noise, &b, 1);
            }
            continue;
        }
        // A refused frame (failed or oversized) ignores every byte until reset.
        if (r[BK_RX_ERROR]) {
            TapRaw(kind, WireNote::Ignored, data + k, rest(k));
            return result(0);
        }
        const unsigned c = r[BK_RX_COUNT];
        const unsigned n = r[OFF_LENGTH];
        if (c < 12 || c < n + 12) {
            r[c] = b;
            r[BK_RX_COUNT] = static_cast<BYTE>(c + 1);
            // An oversized Length would carry payload into the bookkeeping bytes.
            if (c == OFF_LENGTH && b > MAX_REPLY_LENGTH) {
                r[BK_RX_ERROR] = 1;
                FlushRaw(kind);
                m_session.TapFrame(FrameDirection::Received, kind, r, OFF_PAYLOAD,
                                   WireNote::Oversize);
                TapRaw(kind, WireNote::Ignored, data + k + 1, rest(k + 1));
                return result(0);
            }
        } else if (c == n + 12) {
            r[BK_CHECK_COPY] = b;
            r[BK_RX_COUNT] = static_cast<BYTE>(c + 1);
        } else if (c == n + 13) {
            r[BK_END_COPY] = b;
            r[BK_RX_COUNT] = static_cast<BYTE>(c + 1);
            complete = true;
        } else {
            TapRaw(kind, WireNote::Ignored, data + k, rest(k)); // already complete
            return result(0);
        }
    }
    if (!complete)
        return result(0);
    FlushRaw(kind);
    TapReply(m_session, kind, r);
    // The rest of this read is dropped with the reply's completion.
    TapRaw(kind, WireNote::Trailing, data + k, rest(k));
    FlushRaw(kind);

    if (r[OFF_ECHO] != t[OFF_ECHO]) {
        r[BK_RX_ERROR] = 1;
        return 0;
    }
    if (kind == LINK_USB && r[OFF_NONCE] != t[OFF_NONCE]) {
        r[BK_RX_ERROR] = 1;
        return 0;
    }
    if (!CheckFrame(r))
        return 0;
    const bool queued = t[BK_POLL] == 0;
    if (queued)
        DropFirstRequest();
    const BYTE command = r[OFF_CMD];
    const BYTE subject = r[OFF_SUBJECT];
    ResetBuffers(kind, 1);
    m_session.NotifyReplyToMain(command, subject, queued);
    return 1;
}

int CCommand::CheckFrame(BYTE* p) {
    if (p[OFF_LINK] != m_session.m_nLinkKind)
        return 0;
    if (p[BK_END_COPY] != FRAME_END) {
        p[BK_RX_ERROR] = 1;
        return 0;
    }
    if (FrameCheck(p) != p[BK_CHECK_COPY]) {
        p[BK_RX_ERROR] = 1;
        return 0;
    }
    switch (p[OFF_CMD]) {
    case RSP_SET_ACK:
        m_session.m_bSwitchPending = 0;
        return 1;
    case RSP_REJECT:
        p[BK_RX_ERROR] = 1;
        return 0;
    case RSP_DATA:
        if (p[OFF_SUBJECT] == SUBJ_VERSION) {
            OnVersionReply(p);
            return 1;
        }
        if (p[OFF_SUBJECT] == SUBJ_STATE) {
            OnStateReply(p);
            return 1;
        }
        return 0;
    case RSP_ACK:
        return 1;
    default:
        return 0;
    }
}

int CCommand::OnStateReply(const BYTE* p) {
    std::size_t n = p[OFF_LENGTH];
    if (n > STATE_SIZE)
        n = STATE_SIZE;
    std::memcpy(m_session.m_byRecvState, p + OFF_PAYLOAD, n);
    if (m_session.m_byRecvState[1] != 0) {
        if (m_session.m_byRecvState[0] != m_session.m_byCurState[0] &&
            m_session.m_bSwitchPending == 0) {
            m_session.SyncState(0);
            m_session.PostToMain(WM_DEVICE_STATE, 0, 0);
        }
    } else if (m_session.m_byCurState[1] != 0) {
        m_session.SyncState(0);
        m_session.PostToMain(WM_DEVICE_STATE, 0, 0);
    }
    return 1;
}

int CCommand::OnVersionReply(const BYTE* p) {
    if (p[OFF_ARG] != 1)
        return 1;
    std::memcpy(m_session.m_byVersion, p + OFF_PAYLOAD, STATE_SIZE);

    // The software series names the whole main version ("QZ-DV12.0" asks for
    // QZ-SV12); without a digit, the byte after the prefix as it stands.
    const MainVersion version = ReadMainVersion(m_session.m_byVersion, 5);
    m_session.m_strSoftSeries = g_strSoftPrefix;
    if (version.digits != 0) {
        m_session.m_strSoftSeries.append(reinterpret_cast<const char*>(m_session.m_byVersion) +
                                             version.firstDigit,
                                         version.digits);
    } else if (m_session.m_byVersion[5] != 0 && !IsSpace(m_session.m_byVersion[5])) {
        m_session.m_strSoftSeries += static_cast<char>(m_session.m_byVersion[5]);
    }

    const std::size_t textLen = strnlen(reinterpret_cast<const char*>(m_session.m_byVersion), 9);
    const std::string text(reinterpret_cast<const char*>(m_session.m_byVersion), textLen);
    if (text.find(kDevicePrefix) == std::string::npos) {
        m_session.PostToMain(WM_VERSION_RESULT, VERSION_NO_PREFIX, 0);
        return 0;
    }
    const int number = version.value;
    if (number < 1) {
        m_session.PostToMain(WM_VERSION_RESULT, VERSION_DEVICE_TOO_OLD, 0);
        return 0;
    }
    if (number > 3) {
        m_session.PostToMain(WM_VERSION_RESULT, VERSION_DEVICE_TOO_NEW, 0);
        return 0;
    }
    m_session.PostToMain(WM_VERSION_RESULT, VERSION_OK, 0);
    return 1;
}

void CCommand::ResetBuffers(int kind, int withSend) {
    BYTE* r = m_session.RecvBufFor(kind);
    BYTE* t = m_session.SendBufFor(kind);
    if (!r)
        return;
    FlushRaw(kind); // what came before the reset shows before what comes after
    std::memset(r, 0, FRAME_BUF_SIZE);
    if (withSend)
        std::memset(t + 4, 0, FRAME_BUF_SIZE - 4);
}

void CCommand::AddRequest(std::unique_ptr<CSendData> request) {
    m_queue.push_back(std::move(request));
}

int CCommand::HasRequest() const {
    return m_queue.empty() ? 0 : 1;
}

int CCommand::CopyFirstRequest(BYTE* buffer) const {
    if (m_queue.empty() || !m_queue.front())
        return 0;
    std::memcpy(buffer, m_queue.front()->m_byFrame, FRAME_BUF_SIZE);
    return 1;
}

void CCommand::DropFirstRequest() {
    if (!m_queue.empty())
        m_queue.pop_front();
}

void CCommand::ResetAndDrop(int kind) {
    ResetBuffers(kind, 1);
    DropFirstRequest();
}

void CCommand::ClearRequests() {
    m_queue.clear();
    ResetBuffers(m_session.m_nLinkKind, 1);
}
