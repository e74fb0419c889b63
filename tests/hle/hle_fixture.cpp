/*
 * Gives the title tests a private game and save folder under the temp directory and points the
 * kernel's file services at them before the first test runs. A global test environment does this:
 * it opens the log, fills g_root and the two directory globals, then starts the file services, and
 * it removes the tree at the end. The open and read helpers go through the kernel's own entry
 * points, while the host helpers go round them, so a test can compare both views. The log lies
 * beside the root, not in it, so removing the tree spares it.
 */
#include "hle_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "kernel/kernel.h"
#include "log.h"

extern "C" {
// Declared by hand: extern "C" names carry no parameter types, so these lists must be kept equal
// to the definitions.
uint32_t __stdcall xk_NtCreateFile(uint32_t* FileHandle, uint32_t DesiredAccess, const X_OBJECT_ATTRIBUTES* oa,
                                   X_IO_STATUS_BLOCK* iosb, const int64_t* AllocationSize, uint32_t FileAttributes,
                                   uint32_t ShareAccess, uint32_t CreateDisposition, uint32_t CreateOptions);
uint32_t __stdcall xk_NtReadFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine, uint32_t ApcContext,
                                 X_IO_STATUS_BLOCK* iosb, uint32_t Buffer, uint32_t Length, const int64_t* ByteOffset);
}

namespace hle_test {
namespace {

std::string g_root;

std::string temp_root()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    char name[MAX_PATH + 64];
    snprintf(name, sizeof name, "%swm_hle_%lu", tmp, GetCurrentProcessId());
    return name;
}

// Without following links (the utility-drive tests plant some).
void remove_tree(const std::string& dir)
{
    // rm runs on its own after run_unix returns, so the loop polls for up to ten seconds until the
    // folder is gone. A failed start returns at once.
    if (!exists(dir) || !run_unix("/bin/rm", "-rf " + unix_path(dir))) return;
    for (int ms = 0; ms < 10000 && exists(dir); ms += 10) Sleep(10);
}

std::string log_path() { return temp_root() + ".log"; }

std::vector<std::string> log_lines()
{
    std::ifstream f(log_path(), std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

class HleEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Order matters: a tree left by an earlier process with the same id goes before the
        // folders are made, and io_init runs once both directory globals are filled.
        log_init(log_path().c_str());
        g_root = temp_root();
        remove_tree(g_root);
        CreateDirectoryA(g_root.c_str(), nullptr);
        CreateDirectoryA(game().c_str(), nullptr);
        snprintf(g_game_dir, sizeof g_game_dir, "%s", game().c_str());
        snprintf(g_save_dir, sizeof g_save_dir, "%s", save().c_str());
        io_init();
    }
    void TearDown() override { remove_tree(g_root); }
};
// Registered during static initialisation, ahead of the test run. GoogleTest owns the object and
// deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HleEnvironment);

}  // namespace

std::string game() { return g_root + "\\game"; }
std::string save() { return g_root + "\\save"; }

void write_host(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string read_host(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return "(missing)";
    std::ostringstream ss;
    // An empty file inserts nothing here and yields "", which keeps it distinct from a missing
    // one.
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string unix_path(const std::string& path)
{
    size_t slash = path.find_last_of('\\');
    // Peels off components until an existing prefix is left, then appends them with forward
    // slashes: with only C:\t present, C:\t\a\b becomes the Unix path of C:\t plus /a/b.
    if (slash != std::string::npos && !exists(path)) return unix_path(path.substr(0, slash)) + "/" + path.substr(slash + 1);
    typedef char*(__cdecl * unix_name_fn)(const WCHAR*);
    auto unix_name = (unix_name_fn)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    if (!unix_name) return std::string();
    WCHAR w[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, w, MAX_PATH);
    char* u = unix_name(w);
    std::string s = u ? u : "";
    // Wine returns the name in a process heap block that the caller has to free.
    HeapFree(GetProcessHeap(), 0, u);
    return s;
}

bool run_unix(const std::string& program, std::string args)
{
    std::string cmd = program + " " + args;
    STARTUPINFOA si = {sizeof si};
    PROCESS_INFORMATION pi;
    std::string image = "Z:" + program;
    for (char& c : image)
        if (c == '/') c = '\\';
    if (!CreateProcessA(image.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

uint32_t open_file(const std::string& xbox_path, bool create)
{
    // The string is counted, not terminated, and holds a bare 32-bit address, so xbox_path must
    // outlive the call.
    X_ANSI_STRING str = {(uint16_t)xbox_path.size(), (uint16_t)xbox_path.size(), (uint32_t)(uintptr_t)xbox_path.data()};
    X_OBJECT_ATTRIBUTES oa = {0, (uint32_t)(uintptr_t)&str, 0};
    X_IO_STATUS_BLOCK iosb = {};
    uint32_t h = 0;
    const uint32_t kSyncNonDir = 0x60, kOpen = 1, kOpenIf = 3;
    uint32_t st = xk_NtCreateFile(&h, 0xC0000000, &oa, &iosb, nullptr, 0x80, 7, create ? kOpenIf : kOpen, kSyncNonDir);
    return st == 0 ? h : 0;
}

std::string read_all(uint32_t handle)
{
    std::string out;
    char buf[4096];
    for (;;) {
        X_IO_STATUS_BLOCK iosb = {};
        uint32_t st = xk_NtReadFile(handle, 0, 0, 0, &iosb, (uint32_t)(uintptr_t)buf, sizeof buf, nullptr);
        // With no byte offset each read continues at the file position. A failure also ends the
        // loop, and the bytes read so far are returned.
        if (st != 0 || iosb.Information == 0) break;
        out.append(buf, iosb.Information);
    }
    return out;
}

void close_file(uint32_t handle) { io_close_handle(handle); }

LogLines::LogLines() : mark_(log_lines().size()) {}

int LogLines::count(const std::string& text) const
{
    std::vector<std::string> lines = log_lines();
    int n = 0;
    // A line counts once, however often it holds the text.
    for (size_t i = mark_; i < lines.size(); i++) n += lines[i].find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace hle_test
