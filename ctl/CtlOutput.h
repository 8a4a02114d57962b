// The tool's output: JSON lines, and what a failed write of the output means.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>

// One object on one line, keys in the order given. Text that is not UTF-8
// (a device's bytes, a typed name) becomes U+FFFD, so the line always parses.
std::string JsonLine(const nlohmann::ordered_json& object);

// Writes text and flushes. False when the stream could not take it; `error`
// is then the errno of the failed write (EIO when none was left).
bool WriteAll(std::ostream& out, const std::string& text, int& error);

// After a failed write of the output: a closed pipe ends the program by
// SIGPIPE as other tools do (this call does not return then); anything else
// gets a message on `err`, and the exit code is returned.
int OutputFailed(int error, bool english, std::ostream& err);
