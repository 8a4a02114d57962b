#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace {

struct SwitchCase {
    const char* line;
    RegSwitch expected;
};

class SwitchScan : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchScan, FindsOnlyASwitchThatEndsTheLine) {
    EXPECT_EQ(ScanRegistrationSwitch(GetParam().line), GetParam().expected) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchScan,
                         ::testing::Values(
                             // Either introducer, any mix of case.
                             SwitchCase{"kx507 -RegServer", RegSwitch::Register},
                             SwitchCase{"kx507 /regserver", RegSwitch::Register},
                             SwitchCase{"kx507 -REGSERVER", RegSwitch::Register},
                             SwitchCase{"kx507 /UnRegServer", RegSwitch::Unregister},
                             SwitchCase{"kx507 -unregserver", RegSwitch::Unregister},
                             // A trailing blank or argument defeats it.
                             SwitchCase{"kx507 -RegServer ", RegSwitch::None},
                             SwitchCase{"kx507 -RegServer --lang=en", RegSwitch::None},
                             SwitchCase{"kx507 /UnregServer x", RegSwitch::None},
                             // Paths with "/" and "-" before the switch.
                             SwitchCase{"/usr/local/bin/kx507 /RegServer", RegSwitch::Register},
                             SwitchCase{"/opt/kx-507/my-app -UnregServer", RegSwitch::Unregister},
                             SwitchCase{"/opt/kx-507/my-app", RegSwitch::None},
                             // Both on one line: only the one that ends the line can match whole.
                             SwitchCase{"kx507 -UnregServer -RegServer", RegSwitch::Register},
                             SwitchCase{"kx507 -RegServer /UnregServer", RegSwitch::Unregister},
                             // The next search starts at the candidate's first character.
                             SwitchCase{"kx507 --RegServer", RegSwitch::Register},
                             SwitchCase{"kx507 -/unregserver", RegSwitch::Unregister},
                             // Near misses.
                             SwitchCase{"kx507 RegServer", RegSwitch::None},
                             SwitchCase{"kx507 -RegServe", RegSwitch::None},
                             SwitchCase{"kx507 -RegServerX", RegSwitch::None},
                             SwitchCase{"kx507 -", RegSwitch::None},
                             SwitchCase{"", RegSwitch::None}));

TEST(CommandLine, JoinsArgumentsWithSingleBlanks) {
    EXPECT_EQ(JoinCommandLine({"/bin/kx507", "-RegServer"}), "/bin/kx507 -RegServer");
    EXPECT_EQ(JoinCommandLine({"kx507"}), "kx507");
    // An argument that itself ends in a blank keeps it, and so defeats a switch.
    EXPECT_EQ(ScanRegistrationSwitch(JoinCommandLine({"kx507", "-RegServer "})), RegSwitch::None);
}

struct OptionCase {
    std::vector<std::string> args;
    std::optional<int> english;
    std::optional<std::string> ip;
    std::size_t problems;
};

class RunOptionParse : public ::testing::TestWithParam<OptionCase> {};

TEST_P(RunOptionParse, ReadsLanguageAndAddress) {
    const RunOptions options = ParseRunOptions(GetParam().args);
    EXPECT_EQ(options.english, GetParam().english);
    EXPECT_EQ(options.ipAddress, GetParam().ip);
    EXPECT_EQ(options.problems.size(), GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOptionParse,
    ::testing::Values(
        OptionCase{{"kx507"}, std::nullopt, std::nullopt, 0},
        OptionCase{{"kx507", "--lang=en"}, 1, std::nullopt, 0},
        OptionCase{{"kx507", "--lang=zh"}, 0, std::nullopt, 0},
        OptionCase{{"kx507", "--lang=fr"}, std::nullopt, std::nullopt, 1},
        OptionCase{{"kx507", "--ip=127.0.3.4"}, std::nullopt, "127.0.3.4", 0},
        OptionCase{{"kx507", "--ip=127.0.3"}, std::nullopt, std::nullopt, 1},
        OptionCase{{"kx507", "--ip=127.0.3.256"}, std::nullopt, std::nullopt, 1},
        OptionCase{{"kx507", "--ip=localhost"}, std::nullopt, std::nullopt, 1},
        OptionCase{{"kx507", "--ip= 127.0.0.1"}, std::nullopt, std::nullopt, 1},
        // The program path is never an option; other arguments are ignored.
        OptionCase{{"--lang=en", "other", "--ip=127.0.0.9", "--lang=zh"}, 0, "127.0.0.9", 0}));

} // namespace
