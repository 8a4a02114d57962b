// The texts the operator sees when a connection fails or is refused, in both
// languages. Each is chosen by g_bEnglish at the moment it is asked for.
#pragma once

#include "platform/Language.h"

#include <string>

class CSession;

// "Unable to open" text of a link kind, from the table of link kinds; empty
// for a code that names no kind.
std::string OpenErrorText(int kind);
// The box of a failed open: the kind's message whole on its first line, then
// the cause.
std::string OpenFailureText(const std::string& message, const std::string& cause);
// The version message of a verdict: 1 device too old, 2 software too old,
// -1 no device prefix; empty for any other verdict. Verdict 2 names the series
// built from the session's last version reply, read under its m_csComm: the
// caller must not hold it.
std::string VersionMessageText(const CSession& session, int verdict);
std::string SlaveAtConnectText();      // compatible version, but the unit is a slave
std::string SlaveWhileConnectedText(); // the unit turned slave while connected
