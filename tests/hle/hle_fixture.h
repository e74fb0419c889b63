// Shared fixture of the title-HLE tests: game and save folders of the test
// process with the kernel's file services on them, host file helpers, the
// kernel's open and read as a title calls them, and the log as lines.
#pragma once
#include <cstdint>
#include <string>

namespace hle_test {

std::string game();
std::string save();
void write_host(const std::string& path, const std::string& data);
std::string read_host(const std::string& path);  // "(missing)" when absent
bool exists(const std::string& path);

// Under Wine: the Unix path of a host path (its last component need not
// exist), and a Unix program started (its handle cannot be waited on: callers
// watch for its effect).
std::string unix_path(const std::string& path);
bool run_unix(const std::string& program, std::string args);

// A title path opened (or created, with `create`) through the kernel; 0 on failure.
uint32_t open_file(const std::string& xbox_path, bool create = false);
std::string read_all(uint32_t handle);
void close_file(uint32_t handle);

// The log lines written since construction.
class LogLines {
public:
    LogLines();
    // Lines that contain `text`.
    int count(const std::string& text) const;

private:
    size_t mark_;
};

}  // namespace hle_test
