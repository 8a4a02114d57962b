// The last lines of the bridge's log, for the operator page: every line the
// log writes is copied here (any thread), the web thread reads the new ones.
#pragma once

#include "bridge/BridgeLog.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CLogTail final : public ILogTap {
public:
    static constexpr std::size_t kLines = 200;

    // Called after a line was added, on the writer's thread, without the lock.
    void SetObserver(std::function<void()> added) { m_added = std::move(added); }
    void Add(const std::string& line);
    // "21:40:03 warning [room1] link lost ..."; a line the log could not write counts as dropped.
    void OnLine(LogLevel level, const std::string& id, const std::string& text,
                bool written) override;

    // The lines numbered after `after` still held (all with 0), and the
    // number of the last one.
    std::vector<std::string> Since(std::uint64_t after, std::uint64_t& last) const;
    std::uint64_t Dropped() const; // lines the log's stream refused

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
    std::uint64_t m_last = 0; // the number of the newest line
    std::uint64_t m_dropped = 0;
    std::function<void()> m_added;
};
