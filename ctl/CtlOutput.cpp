#include "CtlOutput.h"

#include "ctl/CtlRunner.h"
#include "platform/Language.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>

std::string JsonLine(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool WriteAll(std::ostream& out, const std::string& text, int& error) {
    errno = 0;
    out << text << std::flush;
    if (out)
        return true;
    error = errno != 0 ? errno : EIO;
    return false;
}

int OutputFailed(int error, bool english, std::ostream& err) {
    if (error == EPIPE) {
        // The reader has gone: end quietly, with the status a shell expects.
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
    err << "kx507ctl: " << Tr(english, "无法写出输出: ", "cannot write the output: ")
        << std::strerror(error) << '\n'
        << std::flush;
    return CTL_EXIT_OUTPUT;
}
