// The one language helper: Chinese first, English second, for literal and
// composed texts, by an explicit flag or by g_bEnglish.
#include "connection/OperatorTexts.h"
#include "platform/Language.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Language : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { m_saved = g_bEnglish; }
    void TearDown() override { g_bEnglish = m_saved; }
    int m_saved = 0;
};

TEST_P(Language, ChineseFirstEnglishSecond) {
    const int flag = GetParam();
    const bool english = flag != 0;
    g_bEnglish = flag;
    const std::string zh = "不能打开USB";
    const std::string en = "Unable to Open USB";
    const std::string want = english ? en : zh;
    EXPECT_EQ(std::string(Tr("不能打开USB", "Unable to Open USB")), want);
    EXPECT_EQ(Tr(zh, en), want);
    // An explicit flag wins over g_bEnglish.
    EXPECT_EQ(std::string(Tr(!english, "不能打开USB", "Unable to Open USB")), english ? zh : en);
    EXPECT_EQ(Tr(!english, zh + "!", en + "!"), (english ? zh : en) + "!");
    // The operator's texts follow the same flag.
    EXPECT_EQ(OpenErrorText(2), want);
}

// Any non-zero flag is English.
INSTANTIATE_TEST_SUITE_P(Flags, Language, ::testing::Values(0, 1, 2, -1));

} // namespace
