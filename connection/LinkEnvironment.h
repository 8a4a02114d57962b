// Testing aids read from the environment by the programs on the connection
// control: KX507_TIME_SCALE shrinks every time of the links (and of the
// programs' own waits), KX507_NET_PORT replaces the network link's fixed port.
#pragma once

#include <string>

struct LinkEnvironment {
    double timeScale = 1.0;
    int netPort = 8899;
};

// nullptr: the variable is not set. False with error set for a bad value.
bool ParseLinkEnvironment(const char* timeScale, const char* netPort, LinkEnvironment& env,
                          std::string& error);
