// One line per event on stderr, journal-friendly: when stderr is the
// journal's stream (JOURNAL_STREAM names it) each line carries its priority
// as a "<N>" prefix and the journal adds the time; anywhere else each line
// starts with the local time to the millisecond, and on a terminal the level
// word is coloured.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// "error", "warning", "info", "trace".
const char* LogLevelWord(LogLevel level);

// A copy of every line (the operator page's tail). written: false when the
// stream refused the line or the log writer's queue was full, so the line is
// lost but for this copy.
class ILogTap {
public:
    virtual ~ILogTap() = default;
    virtual void OnLine(LogLevel level, const std::string& id, const std::string& text,
                        bool written) = 0;
};

class CBridgeLog {
public:
    using Clock = std::chrono::system_clock;

    // out: where the lines go (stderr in the program).
    CBridgeLog(std::FILE* out, std::string id, bool journal, bool colour);
    // The program's own log: stderr, journal and colour found out from the environment.
    static CBridgeLog ForStderr(const std::string& id);
    // The same for another stream (tests).
    static CBridgeLog ForStream(std::FILE* out, const std::string& id);

    // Through the process's CLogWriter while there is one, else straight out.
    void Line(LogLevel level, const std::string& text);
    static void SetWriter(class CLogWriter* writer);
    // Without the newline; the time is written unless the journal adds it.
    std::string Format(LogLevel level, const std::string& text,
                       Clock::time_point when = Clock::now()) const;
    // The process's one tap (nullptr: none); set while no other thread logs.
    static void SetTap(ILogTap* tap);
    // Hands a line to the tap alone (the writer's own lines; Line does it for the rest).
    void Tap(LogLevel level, const std::string& text, bool written) const;

private:
    std::FILE* m_out;
    std::string m_id;
    bool m_journal;
    bool m_colour;
    std::mutex m_mutex; // lines from the trace tap's thread too
};

// Whether fd is the stream that journalStream ($JOURNAL_STREAM, "DEVICE:INODE"
// as systemd sets it) names: a child that inherited the variable but writes
// elsewhere is not the journal.
bool IsJournalStream(const char* journalStream, int fd);
