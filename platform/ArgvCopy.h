// A writable argv for getopt_long over a list of arguments: it reorders the
// pointers, never the strings. Header-only, so that the simulator (which
// takes no other code of the program) shares it with the tool.
#pragma once

#include <string>
#include <vector>

class CArgvCopy {
public:
    CArgvCopy(const char* program, const std::vector<std::string>& args)
        : m_program(program), m_copies(args) {
        m_argv.push_back(m_program.data());
        for (std::string& a : m_copies)
            m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
    }
    CArgvCopy(const CArgvCopy&) = delete;
    CArgvCopy& operator=(const CArgvCopy&) = delete;

    int Argc() const { return static_cast<int>(m_argv.size() - 1); }
    char** Argv() { return m_argv.data(); }

private:
    std::string m_program;
    std::vector<std::string> m_copies;
    std::vector<char*> m_argv;
};
