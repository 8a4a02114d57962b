// The tool's own result and error texts, in the language of g_bEnglish. The
// program's texts (open errors, version and slave messages) come from the
// connection control.
#pragma once

#include <string>

const char* PathName(int path); // "A<->C" for 0, "B<->C" for any other byte, like the face
std::string StateLine(int path, bool host);
std::string VersionLine(const std::string& version, int verdict);
std::string VerdictName(int verdict);
std::string LinkLostText();
std::string TimeoutText();
std::string NoAnswerText(); // after the lost or time-out text: the device never answered
std::string InterruptedText();
std::string SwitchedText();   // after the state line of a switch that changed the path
std::string AlreadySetText(); // after the state line of a switch that found it set
// A box a link worker posted, as one line: "caption: text", or the text
// alone for a box without a caption of its own.
std::string BoxLine(const std::string& caption, const std::string& text);
std::string CodeLabel();   // before a central-control code
std::string ReturnLabel(); // before its return code
