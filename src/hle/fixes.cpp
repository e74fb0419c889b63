// Title fixes.
#include <string>

// No title file is replaced yet: every DVD file is served as it is.
std::string hle_file_override(const std::string& xbox_path, const std::string& host_path)
{
    return host_path;
}
