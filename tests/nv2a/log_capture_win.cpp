/*
 * Sends the process's log to a temporary file and reads it back for the captures. A static
 * initialiser opens the log under a name holding the process id, so parallel runs do not share it.
 * A capture keeps the file's size at construction; each query re-reads the whole file and looks
 * only past that mark.
 */
#include <windows.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "log.h"
#include "log_capture.h"

// The process logs into a file of its own, opened before any test runs.
static std::string log_path()
{
    static const std::string path = [] {
        char dir[MAX_PATH];
        GetTempPathA(sizeof dir, dir);
        char name[MAX_PATH + 64];
        snprintf(name, sizeof name, "%swm_nv2a_test_%lu.log", dir, GetCurrentProcessId());
        return std::string(name);
    }();
    return path;
}

static struct LogFileInit {
    LogFileInit() { log_init(log_path().c_str()); }
} s_log_file_init;

static std::string slurp()
{
    std::ifstream f(log_path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

LogCapture::LogCapture() : mark_(slurp().size()) {}

std::vector<std::string> LogCapture::lines() const
{
    std::string all = slurp();
    std::vector<std::string> out;
    // With nothing logged since the mark, substr starts at the end and gives an empty string,
    // hence no lines.
    std::istringstream in(all.substr(mark_ < all.size() ? mark_ : all.size()));
    std::string line;
    while (std::getline(in, line)) {
        // The log file is written in text mode.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

int LogCapture::count(const char* regex) const
{
    std::regex re(regex);
    int n = 0;
    for (const std::string& l : lines()) n += std::regex_search(l, re) ? 1 : 0;
    return n;
}
