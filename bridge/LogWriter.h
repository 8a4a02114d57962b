// The bridge's log lines' way out. A line is made on whatever thread has
// something to say, among them the link threads (the --trace tap runs on the
// event loop that every network link of the process shares) and the
// switchers' threads; none of them may wait for stderr. They leave the line
// here, and one writer thread writes the lines out: a log that stops draining
// blocks that thread alone. The queue is bounded: when it is full a line is
// dropped and counted, and the count is written as soon as writing goes on.
// Trace lines (the debug level) have half the room, so a flood of them leaves
// space for the others.
#pragma once

#include "bridge/BridgeLog.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CLogWriter {
public:
    // out: where the lines go, and the drops under logId's name; capacity:
    // lines held at most; dropped: called at the first drop after a report
    // and after each report (from the thread that dropped or wrote), to have
    // the count shown. Every CBridgeLog line goes through it while it lives.
    CLogWriter(std::FILE* out, const std::string& logId, std::size_t capacity,
               std::function<void()> dropped);
    ~CLogWriter(); // writes what is queued, then ends the thread
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // A whole line with its newline; never blocks. False: dropped.
    bool Push(std::string line, LogLevel level);
    std::FILE* Out() const { return m_out; }
    // Whether lines are being dropped now (the log blocked, not reported yet).
    bool Dropping() const { return m_dropping.load(); }
    // Lines dropped since the start, as reported in the log.
    std::uint64_t Reported() const { return m_reported.load(); }

    static constexpr std::size_t kCapacity = 1024; // about 128 KB of lines

private:
    void Run();

    std::FILE* m_out;
    CBridgeLog m_log; // formats the drops' line
    std::size_t m_capacity;
    std::function<void()> m_onDropped;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_lines; // under m_mutex
    std::uint64_t m_unreported = 0;  // under m_mutex
    bool m_stop = false;             // under m_mutex
    std::atomic<bool> m_dropping{false};
    std::atomic<std::uint64_t> m_reported{0};
    std::thread m_thread;
};
