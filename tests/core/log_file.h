// The runtime's log sent to a fresh file of its own, read back by a test.
#pragma once
#include <windows.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log.h"

struct LogFile {
    LogFile()
    {
        static int serial = 0;
        char dir[MAX_PATH];
        GetTempPathA(sizeof dir, dir);
        path = std::string(dir) + "wm_core_" + std::to_string(GetCurrentProcessId()) + "_" +
               std::to_string(serial++) + ".log";
        log_init(path.c_str());
    }
    std::vector<std::string> lines() const
    {
        std::ifstream f(path, std::ios::binary);
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();  // the log is written in text mode
            out.push_back(l);
        }
        return out;
    }
    int count(const char* re) const
    {
        std::regex r(re);
        int n = 0;
        for (const std::string& l : lines()) n += std::regex_search(l, r) ? 1 : 0;
        return n;
    }
    std::string path;
};
