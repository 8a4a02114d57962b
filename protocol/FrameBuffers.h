// Frame layout: sizes, codes, field offsets and bookkeeping bytes. The
// buffers themselves belong to a CSession.
#pragma once

#include "platform/Win32Types.h"

#include <cstddef>

// Link codes, held in CSession::m_nLinkKind and written into byte 5 of every request.
enum LinkKind : int { LINK_NONE = 0, LINK_SERIAL = 1, LINK_USB = 2, LINK_NET = 3 };

inline constexpr std::size_t FRAME_BUF_SIZE = 138;
inline constexpr std::size_t STATE_SIZE = 15;
inline constexpr BYTE REQUEST_LENGTH = 15;
inline constexpr BYTE MAX_REPLY_LENGTH = 100; // the frame must end before byte 112

inline constexpr BYTE SYNC_BYTE = 0x5A;
inline constexpr BYTE HEADER_END = 0xAE;
inline constexpr BYTE FRAME_END = 0xAA;

// Command and reply codes (byte 4).
inline constexpr BYTE CMD_SET_STATE = 0xA1;
inline constexpr BYTE CMD_QUERY = 0xA2;
inline constexpr BYTE RSP_SET_ACK = 0x51;
inline constexpr BYTE RSP_REJECT = 0x52;
inline constexpr BYTE RSP_DATA = 0x53;
inline constexpr BYTE RSP_ACK = 0x54;

// Subjects (byte 9).
inline constexpr BYTE SUBJ_VERSION = 1;
inline constexpr BYTE SUBJ_STATE = 2;

// Frame field offsets.
inline constexpr std::size_t OFF_CMD = 4;
inline constexpr std::size_t OFF_LINK = 5;
inline constexpr std::size_t OFF_NONCE = 6;
inline constexpr std::size_t OFF_RESERVED = 7;
inline constexpr std::size_t OFF_ECHO = 8;
inline constexpr std::size_t OFF_SUBJECT = 9;
inline constexpr std::size_t OFF_ARG = 10;
inline constexpr std::size_t OFF_LENGTH = 11;
inline constexpr std::size_t OFF_PAYLOAD = 12;

// Bookkeeping bytes, never on the wire.
inline constexpr std::size_t BK_CHECK_COPY = 112;
inline constexpr std::size_t BK_END_COPY = 113;
inline constexpr std::size_t BK_RX_COUNT = 114;
inline constexpr std::size_t BK_RX_SYNCED = 115;
inline constexpr std::size_t BK_RX_ERROR = 116;
inline constexpr std::size_t BK_AWAIT_REPLY = 117;
inline constexpr std::size_t BK_READY = 118;
inline constexpr std::size_t BK_QUEUED = 122;
inline constexpr std::size_t BK_RETRY = 125;
inline constexpr std::size_t BK_EMPTY_READS = 128; // 16-bit signed, low byte first
inline constexpr std::size_t BK_CHUNK_POS = 130;
inline constexpr std::size_t BK_CHUNK_DONE = 131;
inline constexpr std::size_t BK_POLL = 135;

// Frame length on the wire for the Length byte of a buffer.
inline std::size_t FrameLength(const BYTE* frame) {
    return static_cast<std::size_t>(frame[OFF_LENGTH]) + 14;
}

// XOR of bytes 4 .. 11+Length.
BYTE FrameCheck(const BYTE* frame);

// Nonce source for FinishFrame (0 to 100 is taken modulo 101). Tests install a
// fixed one; nullptr restores each session's own generator. Process-wide
// because it is a test hook, not device state.
using NonceSource = int (*)();
void SetNonceSource(NonceSource source);
NonceSource CurrentNonceSource();
