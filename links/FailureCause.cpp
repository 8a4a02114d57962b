#include "FailureCause.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

std::string ErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string UserName(uid_t uid) {
    if (const passwd* pw = getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* gr = getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

// Who may use the node, and what would let this user in.
std::string PermissionCause(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "permission denied: " + path;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777u));
    const std::string group = GroupName(st.st_gid);
    std::string text = "permission denied: " + path + " is " + UserName(st.st_uid) + ':' + group +
                       ' ' + mode + "; ";
    if ((st.st_mode & 060u) == 060u && st.st_gid != 0)
        return text + "add the user to " + group + " and log in again";
    if (path.find("hidraw") != std::string::npos)
        return text + "install the udev rule 70-kx507.rules, then plug the device in again";
    return text + "let a group of the user read and write it (MODE=\"0660\" in a udev rule)";
}

// The process has used up what the limits allow: say which limit to raise.
bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

std::string DescriptorFix(int error) {
    return error == EMFILE ? "; raise the limit of open files (LimitNOFILE= of the service, "
                             "ulimit -n) or run fewer switchers in this process"
                           : "; the system's table of open files is full (fs.file-max)";
}

} // namespace

std::string WorkerStartCause(int error) {
    if (OutOfDescriptors(error))
        return ErrorText(error) + ": no descriptor left for the link's worker" +
               DescriptorFix(error);
    return ErrorText(error) + ": no thread left for the link's worker; raise the limit of "
                              "tasks (TasksMax= of the service, ulimit -u)";
}

std::string DeviceCause(const std::string& path, int error, const std::string& refusal) {
    if (!refusal.empty())
        return "refused: " + path + " is " + refusal;
    switch (error) {
    case EACCES:
    case EPERM:
        return PermissionCause(path);
    case ENOENT:
        return "no such device: " + path + "; check the name, or plug the adapter in";
    case ENXIO:
    case ENODEV:
        return "no device behind " + path + "; plug it in again";
    case EBUSY:
    case EWOULDBLOCK:
        return "busy: " + path + " is held by another program; close it (fuser -v " + path + ")";
    case EMFILE:
    case ENFILE:
        return ErrorText(error) + ": " + path + DescriptorFix(error);
    default:
        return ErrorText(error) + ": " + path;
    }
}

std::string NetCause(const std::string& address, int port, int error, int timeoutMs) {
    const std::string where = address + ":" + std::to_string(port);
    switch (error) {
    case ECONNREFUSED:
        return "connection refused: " + where +
               "; check the address and that the device's network module is on";
    case ETIMEDOUT:
    case EAGAIN:
    case EINPROGRESS:
        return "no answer: " + where +
               (timeoutMs > 0 ? " within " + std::to_string(timeoutMs) + " ms" : std::string()) +
               "; check the address and the network";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "unreachable: " + where + "; check the address and the network";
    case EMFILE:
    case ENFILE:
        return ErrorText(error) + ": " + where + DescriptorFix(error);
    default:
        return ErrorText(error) + ": " + where;
    }
}
