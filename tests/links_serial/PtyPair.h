// A pseudo-terminal for serial tests: the link opens the slave path, the test
// plays the device on the master.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair();  // throws when no pty can be had
    ~PtyPair(); // closes the master if still open
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master; }
    void CloseMaster();

    void Write(const std::vector<std::uint8_t>& bytes) const;
    // Reads what arrives until `count` bytes are in or `bound` passes.
    std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds bound) const;
    // Everything available now, without waiting.
    std::vector<std::uint8_t> Drain() const;

private:
    int m_master = -1;
    std::string m_slavePath;
};
