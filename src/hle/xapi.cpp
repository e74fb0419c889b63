// The title's utility drive: Z: on partition 3's folder of the save folder,
// emptied when the title asks for a format.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "cpu/patch.h"
#include "hle/hle.h"
#include "kernel/kernel.h"
#include "log.h"

extern "C" uint32_t __stdcall xk_IoCreateSymbolicLink(const X_ANSI_STRING* SymbolicLinkName,
                                                      const X_ANSI_STRING* DeviceName);

namespace {

constexpr uint32_t kXMountUtilityDrive = 0x10EE63;
constexpr int kLinkLogLimit = 16;
std::atomic<int> g_links_logged;

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The path the host resolves `path` to, lower case without the "\\?\" head,
// or empty when it cannot be opened.
std::string final_path(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    char buf[MAX_PATH * 2];
    DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= sizeof buf) return std::string();
    std::string p(buf, n);
    if (p.compare(0, 4, "\\\\?\\") == 0) p.erase(0, 4);
    return lower(p);
}

// Empties `folder` (resolved to `resolved`), which stays. An entry that the host
// resolves to anywhere but its own place in the folder is a link (a reparse
// point; under Wine a Unix symlink, whose removal through the Windows calls
// would remove what it points at): it is neither entered nor removed.
void delete_tree(const std::string& folder, const std::string& resolved)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "\\" + name;
        const std::string own = final_path(path);
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || own != resolved + "\\" + lower(name)) {
            if (g_links_logged.fetch_add(1) < kLinkLogLimit)
                logf("XMountUtilityDrive: %s is a link or cannot be opened; left in place", path.c_str());
            continue;
        }
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            delete_tree(path, own);
            RemoveDirectoryA(path.c_str());
        } else {
            // A read-only file is removed too: the format empties the drive.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(path.c_str());
        }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

X_ANSI_STRING ansi(const char* s)
{
    uint16_t n = (uint16_t)strlen(s);
    return X_ANSI_STRING{n, n, (uint32_t)(uintptr_t)s};
}

}  // namespace

extern "C" uint32_t __stdcall hle_XMountUtilityDrive(uint32_t format)
{
    const std::string folder = std::string(g_save_dir) + "\\Partition3";
    CreateDirectoryA(folder.c_str(), nullptr);
    if (format) {
        const std::string resolved = final_path(folder);
        if (!resolved.empty()) delete_tree(folder, resolved);
    }
    X_ANSI_STRING link = ansi("\\??\\Z:"), target = ansi("\\Device\\Harddisk0\\Partition3");
    xk_IoCreateSymbolicLink(&link, &target);
    logf("XMountUtilityDrive(format=%u) -> Z: = %s", format, folder.c_str());
    return 1;
}

void hle_xapi_install()
{
    hook_function(kXMountUtilityDrive, (const void*)hle_XMountUtilityDrive, "hle_XMountUtilityDrive");
}
