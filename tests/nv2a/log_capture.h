// The runtime's log lines as a test sees them.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Lines logged from the moment of construction on, by any thread.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    int count(const char* regex) const;

private:
    size_t mark_;
};
