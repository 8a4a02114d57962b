// A switcher's Videohub labels: the config's, and the renames clients made,
// kept in a file of the bridge's state folder across restarts. A rename
// stays until the config's label for the same port is changed in the file;
// then the config's new label wins.
#pragma once

#include <array>
#include <string>

// Input A, input B, output C.
inline constexpr int kVideohubLabelCount = 3;
using VideohubLabelArray = std::array<std::string, kVideohubLabelCount>;
// The slot of a label's name ("input-a", "input-b", "output"); -1 for none.
int VideohubLabelSlot(const std::string& name);

class CVideohubLabels {
public:
    // file: where renames are kept; empty: only until the bridge ends.
    CVideohubLabels(std::string file, const VideohubLabelArray& config);

    // Takes the kept renames that still apply. False with error set when the
    // file exists but cannot be read (the config's labels are used then).
    bool Load(std::string& error);
    const std::string& Label(int slot) const { return m_labels[static_cast<std::size_t>(slot)]; }
    // False with error set when it could not be kept (the label is used anyway).
    bool Rename(int slot, const std::string& label, std::string& error);

private:
    bool Save(std::string& error) const;

    std::string m_file;
    VideohubLabelArray m_config;
    VideohubLabelArray m_labels;
};
