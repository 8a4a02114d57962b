// kx507-bridge --check-config, and every config example the documents show
// (README, manuals, man page, the shipped files), found in the files
// themselves and checked by the program.
#include "TestBroker.h"
#include "tests/ctl/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);

struct Example {
    std::string where; // FILE:LINE of its first line
    std::string text;
};

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(std::string(KX507_SOURCE_DIR) + "/" + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Blank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The code blocks of a Markdown file: fenced ones, and those indented by
// four spaces after a blank line.
std::vector<Example> MarkdownBlocks(const std::string& path) {
    const std::vector<std::string> lines = Lines(path);
    std::vector<Example> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> block;
        const std::size_t first = i;
        if (lines[i].rfind("```", 0) == 0) {
            for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i)
                block.push_back(lines[i]);
        } else if (lines[i].rfind("    ", 0) == 0 && (i == 0 || Blank(lines[i - 1]))) {
            for (; i < lines.size() && (lines[i].rfind("    ", 0) == 0 || Blank(lines[i])); ++i)
                block.push_back(Blank(lines[i]) ? std::string() : lines[i].substr(4));
            --i;
            while (!block.empty() && block.back().empty())
                block.pop_back();
        } else {
            continue;
        }
        blocks.push_back({path + ":" + std::to_string(first + 1), Joined(block)});
    }
    return blocks;
}

// The man page's unfilled blocks (.nf to .fi), with roff's escapes undone.
std::vector<Example> ManBlocks(const std::string& path) {
    const std::vector<std::string> lines = Lines(path);
    std::vector<Example> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != ".nf")
            continue;
        const std::size_t first = i;
        std::vector<std::string> block;
        for (++i; i < lines.size() && lines[i] != ".fi"; ++i) {
            std::string line;
            for (std::size_t c = 0; c < lines[i].size(); ++c) {
                if (lines[i].compare(c, 2, "\\-") == 0) {
                    line += '-';
                    ++c;
                } else if (lines[i].compare(c, 5, "\\(aq") == 0) {
                    line += '\'';
                    c += 4;
                } else if (lines[i].compare(c, 2, "\\e") == 0) {
                    line += '\\';
                    ++c;
                } else {
                    line += lines[i][c];
                }
            }
            block.push_back(line);
        }
        blocks.push_back({path + ":" + std::to_string(first + 2), Joined(block)});
    }
    return blocks;
}

// A config example: it names its file, or lists a switcher's section, or is
// made of "name = value" lines alone (a shell line or YAML never is).
bool IsConfigExample(const std::string& text) {
    if (text.rfind("# /etc/kx507/", 0) == 0)
        return true;
    std::istringstream in(text);
    bool settings = false;
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.rfind("[device ", 0) == 0)
            return true;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t name = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-");
        if (name == 0 || name == std::string::npos || line.compare(name, 2, " =") != 0)
            return false;
        settings = true;
    }
    return settings;
}

class BridgeCheckConfig : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Writes the text to a file and checks it; the exit code and stderr.
    ChildResult Check(const std::string& text, unsigned mode = 0600,
                      const std::vector<std::string>& more = {}) {
        EXPECT_TRUE(WriteFile(File(), text, mode));
        std::vector<std::string> args = {"--check-config", File()};
        args.insert(args.end(), more.begin(), more.end());
        return RunChild(KX507BRIDGE_PATH, args, {}, kBound);
    }
    std::string File() const { return m_dir + "/bridge.conf"; }

    std::string m_dir = MakeTempFolder("kx507-check");
};

TEST_F(BridgeCheckConfig, SaysNothingForAGoodFileAndFileLineWhyForABadOne) {
    const struct {
        const char* name;
        std::string text;
        unsigned mode;
        int exitCode;
        std::string err; // after "FILE"; the whole of stderr
    } rows[] = {
        {"comments after values and sections",
         "broker = mqtt://127.43.0.1   # the building's\nbridge-id = b7\t# tab\nuser = u\n"
         "password-file = /nowhere/bridge.password   # not read by a check\n"
         "[device room1]   # the hall\nnet = 127.43.0.2\n",
         0644, 0, ""},
        {"no switcher yet", "broker = mqtt://127.43.0.1\nprefix = kx507\n", 0644, 0, ""},
        {"one switcher", "id = room1\nnet = 127.43.0.2\n", 0644, 0, ""},
        {"bad line", "broker = mqtt://127.43.0.1\n\nnet 127.43.0.2\n", 0644, 1,
         ":3: expected name = value\n"},
        {"a '#' inside a value is kept", "[device a]\nnet = 127.43.0.2#1\n", 0644, 1,
         ":2: net: expected an IPv4 address, optionally with :PORT, not '127.43.0.2#1'\n"},
        {"a setting of the whole file", "broker = mqtts://h\ncert-file = c\n[device a]\nusb = 1\n",
         0644, 1, ": --cert-file and --key-file go together\n"},
        {"password cut by a comment", "user = u\npassword = pa #ss\n[device a]\nusb = 1\n", 0600, 1,
         ":2: password: ' #' starts a comment; a password that holds it goes into a "
         "password-file\n"},
        {"password others may read", "user = u\npassword = pass\n[device a]\nusb = 1\n", 0644, 2,
         ": holds a password but group or others may read it; chmod 600 it (owned by the "
         "bridge's user)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildResult result = Check(row.text, row.mode);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_EQ(result.err, row.err.empty() ? "" : File() + row.err);
        EXPECT_EQ(result.out, "");
    }

    // Unreadable: the file-level exit code.
    const ChildResult missing =
        RunChild(KX507BRIDGE_PATH, {"--check-config", m_dir + "/none.conf"}, {}, kBound);
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err, "cannot read '" + m_dir + "/none.conf': No such file or directory\n");
}

TEST_F(BridgeCheckConfig, EveryConfigExampleOfTheDocumentsPasses) {
    std::vector<Example> examples;
    const char* const markdown[] = {"README.md", "manual/help-en.md", "manual/help-zh.md"};
    for (const char* path : markdown)
        for (const Example& block : MarkdownBlocks(path))
            if (IsConfigExample(block.text))
                examples.push_back(block);
    for (const Example& block : ManBlocks("packaging/man/kx507-bridge.1"))
        if (IsConfigExample(block.text))
            examples.push_back(block);
    for (const char* path : {"bridge/bridge.conf", "bridge/bridge.conf.example"})
        examples.push_back({path, Joined(Lines(path))});

    // Every document shows one at least: a change of its form must not hide them.
    for (const char* path : {"README.md", "manual/help-en.md", "manual/help-zh.md",
                             "packaging/man/kx507-bridge.1", "bridge/bridge.conf.example"}) {
        const bool found = std::any_of(examples.begin(), examples.end(), [&](const Example& e) {
            return e.where.rfind(path, 0) == 0 && e.text.find('=') != std::string::npos;
        });
        EXPECT_TRUE(found) << "no config example found in " << path;
    }
    for (const Example& example : examples) {
        const ChildResult result = Check(example.text);
        EXPECT_EQ(result.exitCode, 0) << example.where << ":\n" << example.text << result.err;
        EXPECT_EQ(result.err, "") << example.where;
    }
}

} // namespace
