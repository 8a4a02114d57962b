#include "VideohubLabels.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const char* const kNames[kVideohubLabelCount] = {"input-a", "input-b", "output"};

} // namespace

int VideohubLabelSlot(const std::string& name) {
    for (int i = 0; i < kVideohubLabelCount; ++i)
        if (name == kNames[i])
            return i;
    return -1;
}

CVideohubLabels::CVideohubLabels(std::string file, const VideohubLabelArray& config)
    : m_file(std::move(file)), m_config(config), m_labels(config) {}

bool CVideohubLabels::Load(std::string& error) {
    if (m_file.empty())
        return true;
    std::ifstream in(m_file);
    if (!in) {
        if (errno == ENOENT)
            return true; // nothing renamed yet
        error = "cannot read " + m_file + ": " + std::strerror(errno);
        return false;
    }
    // "NAME.config = LABEL" is the config's label when a client renamed the
    // port to "NAME = LABEL".
    VideohubLabelArray renamed;
    VideohubLabelArray configAtRename;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 3);
        const bool config = name.size() > 7 && name.compare(name.size() - 7, 7, ".config") == 0;
        if (config)
            name.resize(name.size() - 7);
        const int slot = VideohubLabelSlot(name);
        if (slot < 0 || value.empty())
            continue;
        const auto s = static_cast<std::size_t>(slot);
        (config ? configAtRename : renamed)[s] = value;
    }
    for (std::size_t s = 0; s < kVideohubLabelCount; ++s)
        // Empty values were skipped: an empty one was not in the file.
        if (!renamed[s].empty() && !configAtRename[s].empty() && configAtRename[s] == m_config[s])
            m_labels[s] = renamed[s];
    return true;
}

bool CVideohubLabels::Rename(int slot, const std::string& label, std::string& error) {
    m_labels[static_cast<std::size_t>(slot)] = label;
    return m_file.empty() || Save(error);
}

bool CVideohubLabels::Save(std::string& error) const {
    std::ostringstream text;
    text << "# Labels renamed by Videohub clients; the bridge writes this file.\n";
    for (std::size_t s = 0; s < kVideohubLabelCount; ++s) {
        if (m_labels[s] == m_config[s])
            continue;
        text << kNames[s] << ".config = " << m_config[s] << "\n";
        text << kNames[s] << " = " << m_labels[s] << "\n";
    }
    // Whole or not at all: a crash mid-write leaves the last file.
    const std::string temporary = m_file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        out.flush();
        if (!out) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            return false;
        }
    }
    if (std::rename(temporary.c_str(), m_file.c_str()) != 0) {
        error = "cannot replace " + m_file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
