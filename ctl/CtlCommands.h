// kx507ctl's commands in one table: the name typed, its operands, whether it
// needs a link, its help lines and the runner's handler. The parser, the
// usage text and the dispatch all come from here, so a command is one row.
#pragma once

#include "ctl/Options.h"

#include <string>
#include <vector>

class CCtlRunner;

struct CtlCommandSpec {
    CtlCommand command;
    const char* name;
    const char* operands; // as shown in the usage ("a|b"); "" for none
    // Reads the operands after the name into the options; nullptr for a
    // command that takes none. False with error set (in the language of
    // `english`) for a missing or bad operand.
    bool (*parse)(const std::vector<std::string>& operands, CtlOptions& options, bool english,
                  std::string& error);
    std::size_t maxOperands;
    bool needsLink;
    const char* helpZh; // the help lines after the name, the later ones indented
    const char* helpEn;
    int (CCtlRunner::*run)(); // the exit code
};

// Every command, in the order of the usage text.
const std::vector<CtlCommandSpec>& CtlCommands();
// The row of a typed name, or of a command; nullptr for none.
const CtlCommandSpec* FindCtlCommand(const std::string& name);
const CtlCommandSpec* FindCtlCommand(CtlCommand command);
// The "Commands:" lines of the usage text.
std::string CtlCommandsHelp(bool english);
