// The project's version, as CMake's project() names it: what every program
// prints for --version.
#pragma once

const char* ProjectVersion();
