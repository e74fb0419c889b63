// File services: sequential read throughput into guest RAM (against a bare
// host read into the same memory), and the cost of opening and closing a
// file named in the wrong case in a folder of 1000 files (against the exact
// case).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/kernel.h"
#include "log.h"

extern "C" {
// These declarations must be kept in step with the kernel's definitions by hand. A 32-bit stdcall
// name records only the byte count of the arguments, so a changed type of the same size would
// still link.
uint32_t __stdcall xk_NtCreateFile(uint32_t* FileHandle, uint32_t DesiredAccess, const X_OBJECT_ATTRIBUTES* oa,
                                   X_IO_STATUS_BLOCK* iosb, const int64_t* AllocationSize, uint32_t FileAttributes,
                                   uint32_t ShareAccess, uint32_t CreateDisposition, uint32_t CreateOptions);
uint32_t __stdcall xk_NtQueryInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* iosb, uint8_t* info,
                                             uint32_t Length, uint32_t cls);
uint32_t __stdcall xk_NtReadFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine, uint32_t ApcContext,
                                 X_IO_STATUS_BLOCK* iosb, uint32_t Buffer, uint32_t Length, const int64_t* ByteOffset);
}

namespace {

// Must stay a multiple of every chunk size and of the 1 MiB block that fills the file, because the
// kernel read loop treats a short read as a failure.
constexpr uint32_t kFileSize = 64u << 20;
constexpr int kPasses = 4;
constexpr int kFolderFiles = 1000;
constexpr int kOpens = 2000;

double now_s()
{
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return (double)c.QuadPart / f.QuadPart;
}

// Opens an existing file by its guest path and ends the program on any nonzero status, so callers
// use the handle unchecked.
uint32_t open_file(const std::string& path, uint32_t opt = 0x60)
{
    // The string and attribute blocks hold 32-bit addresses of host objects, which works only
    // while those lie below 4 GiB. The length is 16 bits wide and leaves out the terminator; path
    // has to live only until the call returns.
    X_ANSI_STRING s = {(uint16_t)path.size(), (uint16_t)path.size(), (uint32_t)(uintptr_t)path.data()};
    X_OBJECT_ATTRIBUTES oa = {0, (uint32_t)(uintptr_t)&s, 0};
    X_IO_STATUS_BLOCK iosb;
    uint32_t h = 0;
    uint32_t st = xk_NtCreateFile(&h, 0x80000000, &oa, &iosb, nullptr, 0, 7, 1, opt);
    if (st) {
        fprintf(stderr, "open %s: %08x\n", path.c_str(), st);
        exit(1);
    }
    return h;
}

// Kernel and host reads alternate within each pass and share one buffer, so both meet similar
// cache conditions. guest_buf must hold the largest chunk, 8 MiB.
void read_throughput(const std::string& host, uint32_t guest_buf)
{
    for (uint32_t chunk : {64u << 10, 1u << 20, 8u << 20}) {
        double best_kernel = 1e9, best_host = 1e9;
        for (int pass = 0; pass < kPasses; pass++) {
            // A fresh handle for each pass starts at offset 0; the reads give no offset and so
            // move on from the current position.
            uint32_t h = open_file("e:\\UDATA\\big.bin");
            double t0 = now_s();
            for (uint32_t done = 0; done < kFileSize; done += chunk) {
                X_IO_STATUS_BLOCK iosb;
                // Success needs both a zero status and a full count. The 64 MiB take 1024 calls
                // with 64 KiB chunks and 8 calls with 8 MiB chunks.
                if (xk_NtReadFile(h, 0, 0, 0, &iosb, guest_buf, chunk, nullptr) || iosb.Information != chunk) {
                    fprintf(stderr, "read failed at %u\n", done);
                    exit(1);
                }
            }
            best_kernel = std::min(best_kernel, now_s() - t0);
            io_close_handle(h);

            HANDLE hh = CreateFileA(host.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
            t0 = now_s();
            for (uint32_t done = 0; done < kFileSize; done += chunk) {
                DWORD n;
                ReadFile(hh, (void*)(uintptr_t)guest_buf, chunk, &n, nullptr);
            }
            best_host = std::min(best_host, now_s() - t0);
            CloseHandle(hh);
        }
        double mib = kFileSize / 1048576.0;
        printf("sequential read into guest RAM, %5u KiB chunks: %7.0f MiB/s (bare host read %7.0f MiB/s)\n",
               chunk >> 10, mib / best_kernel, mib / best_host);
    }
}

// Takes a guest path and returns the mean time of one open and close pair: 0.1 s for the 2000
// rounds gives 50 us.
double open_close_us(const std::string& path)
{
    io_close_handle(open_file(path));  // warm the host's caches
    double t0 = now_s();
    for (int i = 0; i < kOpens; i++) io_close_handle(open_file(path));
    return (now_s() - t0) * 1e6 / kOpens;
}

// Takes a host path, unlike open_close_us, and gives the floor that the kernel's figure is
// compared with.
double host_open_close_us(const std::string& path)
{
    double t0 = now_s();
    for (int i = 0; i < kOpens; i++)
        CloseHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 7, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    return (now_s() - t0) * 1e6 / kOpens;
}

// Deletes depth first, since RemoveDirectoryA only removes an empty folder.
void remove_tree(const std::string& dir)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string n = fd.cFileName;
            // Without this skip the recursion would enter the same folder again or climb into its
            // parent.
            if (n == "." || n == "..") continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(dir + "\\" + n);
            else
                DeleteFileA((dir + "\\" + n).c_str());
        } while (FindNextFileA(h, &fd));
        // The search handle keeps the folder open, so it is closed before the folder is removed.
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

}  // namespace

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    // The process id keeps two runs at the same time out of each other's files.
    std::string root = std::string(tmp) + "wm_io_bench_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(root.c_str(), nullptr);
    snprintf(g_game_dir, sizeof g_game_dir, "%s\\game", root.c_str());
    // Both folders must be set before io_init. Only the root and game folders are created here;
    // the files written below rely on the init calls to have made Partition1\UDATA under the save
    // folder.
    snprintf(g_save_dir, sizeof g_save_dir, "%s\\save", root.c_str());
    CreateDirectoryA(g_game_dir, nullptr);
    log_init((std::string(tmp) + "wm_io_bench.log").c_str());
    ke_init();
    mm_init();
    io_init();

    std::string udata = std::string(g_save_dir) + "\\Partition1\\UDATA";
    // The same file that read_throughput opens as e:\UDATA\big.bin, here by its host path.
    std::string big = udata + "\\big.bin";
    {
        HANDLE h = CreateFileA(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::string block(1 << 20, 'b');
        DWORD n;
        for (uint32_t i = 0; i < kFileSize; i += 1 << 20) WriteFile(h, block.data(), 1 << 20, &n, nullptr);
        CloseHandle(h);
    }
    // Sized for the largest chunk. The result serves both as the guest address for the kernel and
    // as a plain host pointer for ReadFile, and zero means that the allocation failed.
    uint32_t guest_buf = mm_contig_alloc(8u << 20, 0x1000, 0, 0x7FFFFFF, false);
    if (!guest_buf) {
        fprintf(stderr, "no guest RAM\n");
        return 1;
    }
    read_throughput(big, guest_buf);

    std::string folder = udata + "\\Many";
    CreateDirectoryA(folder.c_str(), nullptr);
    // Creates empty files save_0000.dat to save_0999.dat; the timed one, number 500, sits in the
    // middle of the name order.
    for (int i = 0; i < kFolderFiles; i++) {
        char name[32];
        snprintf(name, sizeof name, "\\save_%04d.dat", i);
        HANDLE h = CreateFileA((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(h);
    }
    // C++ leaves the order of these four measurements open, so none of them may depend on another
    // having run first. The last one finds its file only because Windows matches names without
    // regard to case.
    printf("open+close in a folder of %d files: exact case %.1f us, mixed case %.1f us "
           "(bare host open+close %.1f us, %.1f us)\n",
           kFolderFiles, open_close_us("e:\\UDATA\\Many\\save_0500.dat"),
           open_close_us("E:\\udata\\MANY\\Save_0500.DAT"), host_open_close_us(folder + "\\save_0500.dat"),
           host_open_close_us(std::string(g_save_dir) + "\\Partition1\\udata\\MANY\\Save_0500.DAT"));

    // One handle stays open for the whole loop, which leaves the cost of opening out of the
    // figure. It is closed before remove_tree so that the file can be deleted.
    uint32_t h = open_file("e:\\UDATA\\Many\\save_0500.dat");
    uint8_t info[56];
    X_IO_STATUS_BLOCK iosb;
    double t0 = now_s();
    for (int i = 0; i < kOpens; i++) xk_NtQueryInformationFile(h, &iosb, info, sizeof info, 34);
    printf("file information query in that folder: %.1f us\n", (now_s() - t0) * 1e6 / kOpens);
    io_close_handle(h);
    remove_tree(root);
    return 0;
}
