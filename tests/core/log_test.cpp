/*
 * Checks the runtime's log from the text of one formatted line, through the bytes that reach the
 * log file, to what happens when the file cannot be opened or a check fails. The formatting tests
 * call the formatter through a variadic wrapper, while the file test uses the logging calls and
 * reads the result back from disk. log_init comes before the calls whose output is read, and
 * calling it again starts the file afresh. The death test expects its failing check to exit with
 * code 1 and an exact message.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "log.h"

namespace {

std::string format_line(const char* prefix, const char* fmt, ...)
{
    char buf[kLogLineMax];
    va_list ap;
    va_start(ap, fmt);
    int n = log_format_line(buf, prefix, fmt, ap);
    va_end(ap);
    // The returned length must be the stored length, even for a cut message, because the string
    // below is built from it.
    EXPECT_EQ((size_t)n, strlen(buf));
    return std::string(buf, n);
}

std::string temp_path(const char* name)
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + name;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Log, LineHeadAndPrefix)
{
    std::string s = format_line("FATAL: ", "x=%d", 7);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\[[ 0-9]{5} [ 0-9]{6}\] FATAL: x=7)"))) << s;
    std::string t = format_line("", "%s", "plain");
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\[[ 0-9]{5} [ 0-9]{6}\] plain)"))) << t;
}

TEST(Log, LongMessageIsCutToTheLineSize)
{
    std::string big(5000, 'a');
    std::string s = format_line("", "%s", big.c_str());
    EXPECT_EQ(s.size(), (size_t)kLogLineMax - 1);
    EXPECT_EQ(s.back(), 'a');
}

TEST(Log, FileGetsLinesWithOneNewlineAndIsRewrittenAtEachStart)
{
    std::string path = temp_path("wm_log_test.log");
    ASSERT_NE(log_init(path.c_str()), nullptr);
    logf("first run");
    ASSERT_NE(log_init(path.c_str()), nullptr);  // a second start truncates
    std::string big(3000, 'b');
    logf("%s", big.c_str());
    // Trailing newlines collapse into one, and a message of nothing but a newline still gives a
    // line holding only the head.
    nv2a_log("x\n\n");
    nv2a_log("\n");
    std::string log = slurp(path);
    EXPECT_EQ(log.find("first run"), std::string::npos);
    std::vector<std::string> lines;
    std::stringstream ss(log);
    for (std::string l; std::getline(ss, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();  // the file is opened in text mode
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0].size(), (size_t)kLogLineMax - 1);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[ 0-9]{5} [ 0-9]{6}\] x)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[[ 0-9]{5} [ 0-9]{6}\] )"))) << lines[2];
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find("\n\n"), std::string::npos);
    // Text mode stores a newline as CR LF, so an empty line would show up in the raw bytes in this
    // form.
    EXPECT_EQ(log.find("\n\r\n"), std::string::npos);
}

TEST(Log, UnwritableLogFileLeavesStderrLogging)
{
    EXPECT_EQ(log_init("Z:\\no\\such\\folder\\x.log"), nullptr);
    logf("still logged to stderr");  // must not crash
    log_backtrace("t");
}

TEST(LogDeathTest, FailedCheckEndsTheProcessNamingConditionAndPlace)
{
    // volatile keeps the compiler from deciding the conditions in advance.
    volatile int two = 2;
    WM_CHECK(two == 2);  // a holding check costs nothing but the test
    EXPECT_EXIT(WM_CHECK(two + 1 == 2), ::testing::ExitedWithCode(1),
                R"(FATAL: check failed: two \+ 1 == 2 \(log_test\.cpp:\d+\))");
}

}  // namespace
