// File services on host folders: opening and its refusals, the raw partition,
// the read-only game folder, transfers, asynchronous completion, queries and
// changes, rename, enumeration and the symbolic-link exports.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ktest.h"
#include "log.h"

extern "C" {
// The exports have C linkage, so the linker does not compare parameter types; when a definition
// changes, these hand-written declarations must change with it. Addresses such as Buffer, Event
// and ApcRoutine travel as 32-bit integers, so callers below cast their pointers.
uint32_t __stdcall xk_NtCreateFile(uint32_t* FileHandle, uint32_t DesiredAccess, const X_OBJECT_ATTRIBUTES* oa,
                                   X_IO_STATUS_BLOCK* iosb, const int64_t* AllocationSize, uint32_t FileAttributes,
                                   uint32_t ShareAccess, uint32_t CreateDisposition, uint32_t CreateOptions);
uint32_t __stdcall xk_NtOpenFile(uint32_t* FileHandle, uint32_t DesiredAccess, const X_OBJECT_ATTRIBUTES* oa,
                                 X_IO_STATUS_BLOCK* iosb, uint32_t ShareAccess, uint32_t OpenOptions);
uint32_t __stdcall xk_NtReadFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine, uint32_t ApcContext,
                                 X_IO_STATUS_BLOCK* iosb, uint32_t Buffer, uint32_t Length, const int64_t* ByteOffset);
uint32_t __stdcall xk_NtWriteFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine, uint32_t ApcContext,
                                  X_IO_STATUS_BLOCK* iosb, uint32_t Buffer, uint32_t Length, const int64_t* ByteOffset);
uint32_t __stdcall xk_NtQueryInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* iosb, uint8_t* info,
                                             uint32_t Length, uint32_t cls);
uint32_t __stdcall xk_NtSetInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* iosb, const uint8_t* info,
                                           uint32_t Length, uint32_t cls);
uint32_t __stdcall xk_NtQueryVolumeInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* iosb, uint8_t* info,
                                                   uint32_t Length, uint32_t cls);
uint32_t __stdcall xk_NtQueryDirectoryFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                           uint32_t ApcContext, X_IO_STATUS_BLOCK* iosb, uint8_t* info,
                                           uint32_t Length, uint32_t cls, const X_ANSI_STRING* mask,
                                           uint32_t RestartScan);
uint32_t __stdcall xk_NtQueryFullAttributesFile(const X_OBJECT_ATTRIBUTES* oa, uint8_t* info);
uint32_t __stdcall xk_NtFlushBuffersFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* iosb);
uint32_t __stdcall xk_NtDeleteFile(const X_OBJECT_ATTRIBUTES* oa);
uint32_t __stdcall xk_NtDeviceIoControlFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                            uint32_t ApcContext, X_IO_STATUS_BLOCK* iosb, uint32_t code,
                                            uint32_t in, uint32_t in_len, uint8_t* out, uint32_t out_len);
uint32_t __stdcall xk_IoCreateSymbolicLink(const X_ANSI_STRING* link, const X_ANSI_STRING* target);
uint32_t __stdcall xk_IoDeleteSymbolicLink(const X_ANSI_STRING* link);
uint32_t __stdcall xk_NtOpenSymbolicLinkObject(uint32_t* LinkHandle, const X_OBJECT_ATTRIBUTES* oa);
uint32_t __stdcall xk_NtQuerySymbolicLinkObject(uint32_t LinkHandle, X_ANSI_STRING* target, uint32_t* returned);
uint32_t __stdcall xk_IoCreateDevice(uint32_t DriverObject, uint32_t ExtSize, const X_ANSI_STRING* name,
                                     uint32_t type, uint32_t exclusive, uint32_t* DeviceObject);
}

namespace {

// Pending is neither zero nor an error: a read that returns it still owns its buffer and status
// block until the completion arrives.
constexpr uint32_t kPending = 0x103;
constexpr uint32_t kBufferOverflow = 0x80000005, kNoMoreFiles = 0x80000006;
constexpr uint32_t kInfoLengthMismatch = 0xC0000004, kInvalidHandle = 0xC0000008, kInvalidParameter = 0xC000000D;
constexpr uint32_t kNoSuchFile = 0xC000000F, kEndOfFile = 0xC0000011, kAccessDenied = 0xC0000022;
constexpr uint32_t kBufferTooSmall = 0xC0000023, kNameNotFound = 0xC0000034, kNameCollision = 0xC0000035;
constexpr uint32_t kPathNotFound = 0xC000003A, kFileIsADirectory = 0xC00000BA, kNotADirectory = 0xC0000103;
// Opening a file without kOptSync gives a handle whose reads with an offset complete later. The
// same handle then has a wait object from io_wait_object.
constexpr uint32_t kOptDir = 0x01, kOptSync = 0x20, kOptNonDir = 0x40, kOptDeleteOnClose = 0x1000;

// Empty until IoEnvironment::SetUp fills it, so game(), save() and udata() give useful paths only
// inside running tests.
std::string g_root;

std::string game() { return g_root + "\\game"; }
std::string save() { return g_root + "\\save"; }

// Replaces the whole contents, so a test starts from exactly these bytes. A failed open is not
// reported here; it shows up in the later expectations.
void write_host(const std::string& path, const std::string& bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    DWORD n;
    if (h != INVALID_HANDLE_VALUE) WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
    CloseHandle(h);
}

// Shares everything: the file services hold save files open with delete access.
std::string read_host(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // A marker instead of an empty string, so that a missing file fails a comparison visibly and
    // is not taken for an empty one.
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::string out;
    char buf[4096];
    DWORD n;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    CloseHandle(h);
    return out;
}

// True for folders as well as files, since it asks only whether the path has attributes.
bool host_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Works depth first, because RemoveDirectoryA removes only empty folders. A missing folder is
// harmless: the search fails and so does the final removal, both silently, which lets SetUp call
// this before anything exists.
void remove_tree(const std::string& dir)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string n = fd.cFileName;
            // Following these two entries would recurse into the same folder or climb to its
            // parent and delete there.
            if (n == "." || n == "..") continue;
            std::string p = dir + "\\" + n;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(p);
            else
                DeleteFileA(p.c_str());
        } while (FindNextFileA(h, &fd));
        // The search handle keeps the folder open, so it has to go before the folder itself can be
        // removed.
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

// Everything of a folder tree that a change could touch: names, attributes,
// sizes, write times and contents.
std::string tree_state(const std::string& dir)
{
    // A set sorts the rows, so two snapshots compare equal whatever order the host lists the files
    // in.
    std::set<std::string> rows;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return "(missing)";
    do {
        std::string n = fd.cFileName;
        if (n == "." || n == "..") continue;
        std::string p = dir + "\\" + n;
        std::ostringstream row;
        // The last access time is not part of the row; reading the contents below could change it
        // and make two snapshots differ.
        row << n << " " << std::hex << fd.dwFileAttributes << " " << fd.nFileSizeLow << " "
            << fd.ftLastWriteTime.dwHighDateTime << ":" << fd.ftLastWriteTime.dwLowDateTime << " ";
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            row << "{" << tree_state(p) << "}";
        else
            row << read_host(p);
        rows.insert(row.str());
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::string out;
    for (auto& r : rows) out += r + "\n";
    return out;
}

// Prepares one folder tree for the whole test program. Tests share it and leave files behind, so
// each test has to use its own names or delete leftovers first.
class IoEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmp[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        char name[MAX_PATH + 64];
        // The process id keeps test programs that run at the same time in separate trees.
        // GetTempPathA ends its result with a backslash, so none is added.
        snprintf(name, sizeof name, "%swm_io_%lu", tmp, GetCurrentProcessId());
        g_root = name;
        // A process that ended without TearDown may have left a tree under the same id.
        remove_tree(g_root);
        CreateDirectoryA(g_root.c_str(), nullptr);
        CreateDirectoryA(game().c_str(), nullptr);
        CreateDirectoryA((game() + "\\Media").c_str(), nullptr);
        write_host(game() + "\\default.xbe", "XBEH-the-title");
        // FullAttributes expects exactly these 5000 bytes, and an allocation rounded up from them.
        write_host(game() + "\\Media\\Intro.bik", std::string(5000, 'v'));
        write_host(game() + "\\Media\\Level1.scn", "scene");
        // Both folder settings must be in place before io_init, which creates the partition
        // folders below the save folder. The save folder itself is not created here.
        snprintf(g_game_dir, sizeof g_game_dir, "%s", game().c_str());
        snprintf(g_save_dir, sizeof g_save_dir, "%s", save().c_str());
        io_init();
    }
    void TearDown() override { remove_tree(g_root); }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so this pointer must not be deleted.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new IoEnvironment);

// A title's object attributes for one path.
struct Name {
    explicit Name(const std::string& path, uint32_t root = 0) : text(path)
    {
        // Both lengths are the character count without a terminator, which the services must
        // therefore not rely on. The casts to 32 bits keep the full address only in a 32-bit
        // process.
        str = {(uint16_t)text.size(), (uint16_t)text.size(), (uint32_t)(uintptr_t)text.data()};
        oa = {root, (uint32_t)(uintptr_t)&str, 0};
    }
    std::string text;
    X_ANSI_STRING str;
    X_OBJECT_ATTRIBUTES oa;
};

// What an open gave back: its status, the Information field and the handle, which stays 0 if the
// call does not store one.
struct Opened {
    uint32_t status, info, handle;
};

// Opens or creates a file through NtCreateFile and checks that the status block agrees with the
// returned status. A nonzero root makes the path relative to that folder handle. On success the
// caller has to close the handle.
Opened create(const std::string& path, uint32_t disp, uint32_t opt = kOptSync | kOptNonDir, uint32_t root = 0)
{
    Name n(path, root);
    // The filler value reveals fields the call left alone. OpenRefusals relies on it: with an
    // unknown device the status is written but Information keeps 0xEEEEEEEE.
    X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    uint32_t h = 0;
    uint32_t st = xk_NtCreateFile(&h, 0xC0000000, &n.oa, &iosb, nullptr, 0x80, 7, disp, opt);
    // The fatal ASSERT macros cannot be used in a function that returns a value, so a mismatch is
    // recorded and the caller continues.
    EXPECT_EQ(iosb.Status, st) << path;
    return {st, iosb.Information, h};
}

// The counterpart of create for NtOpenFile, which takes no disposition and so can report only an
// opened or a refused file.
Opened open_existing(const std::string& path, uint32_t opt = kOptSync | kOptNonDir)
{
    Name n(path);
    X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    uint32_t h = 0;
    uint32_t st = xk_NtOpenFile(&h, 0x80000000, &n.oa, &iosb, 7, opt);
    EXPECT_EQ(iosb.Status, st) << path;
    return {st, iosb.Information, h};
}

void close(uint32_t h) { EXPECT_TRUE(io_close_handle(h)) << std::hex << h; }

// A negative offset is passed as a null pointer, which means the handle's current position. The
// byte count is compared only on success, because a refused write need not report one.
uint32_t write_at(uint32_t h, const std::string& bytes, int64_t offset)
{
    X_IO_STATUS_BLOCK iosb = {};
    uint32_t st = xk_NtWriteFile(h, 0, 0, 0, &iosb, (uint32_t)(uintptr_t)bytes.data(), (uint32_t)bytes.size(),
                                 offset < 0 ? nullptr : &offset);
    EXPECT_EQ(iosb.Status, st);
    if (!st) {
        EXPECT_EQ(iosb.Information, bytes.size());
    }
    return st;
}

// Returns just the bytes the service reports, so a short read gives a shorter string: 8 bytes
// asked at position 8 of a ten-byte file give 2. A negative offset reads from the current
// position.
std::string read_at(uint32_t h, uint32_t len, int64_t offset, uint32_t* status = nullptr)
{
    std::string buf(len, '\0');
    X_IO_STATUS_BLOCK iosb = {};
    uint32_t st = xk_NtReadFile(h, 0, 0, 0, &iosb, (uint32_t)(uintptr_t)buf.data(), len, offset < 0 ? nullptr : &offset);
    if (status) *status = st;
    EXPECT_EQ(iosb.Status, st);
    // The status block started at zero, so a failure that leaves the count alone yields an empty
    // string rather than a run of zero bytes.
    buf.resize(iosb.Information);
    return buf;
}

// Reads one 64-bit field out of an information layout. The offset can be at most 56, so that 8
// bytes still fit in the buffer; class 5 with offset 8, for example, gives the end of file.
uint64_t query_u64(uint32_t h, uint32_t cls, uint32_t offset = 0)
{
    uint8_t buf[64] = {};
    X_IO_STATUS_BLOCK iosb = {};
    EXPECT_EQ(xk_NtQueryInformationFile(h, &iosb, buf, sizeof buf, cls), 0u) << cls;
    uint64_t v;
    memcpy(&v, buf + offset, 8);
    return v;
}

// Serves the classes whose input is a single 64-bit value: 14 for the position, 19 for the
// allocation and 20 for the end of file. Even a refusal is expected to fill the status block, with
// Information at 0.
uint32_t set_u64(uint32_t h, uint32_t cls, uint64_t v)
{
    X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    uint32_t st = xk_NtSetInformationFile(h, &iosb, (const uint8_t*)&v, 8, cls);
    EXPECT_EQ(iosb.Status, st);
    EXPECT_EQ(iosb.Information, 0u);
    return st;
}

uint32_t rename(uint32_t h, const std::string& to, bool replace = false)
{
    // Byte 0 is the replace flag, bytes 1 to 7 stay zero, and the counted target name starts at
    // byte 8. The name is passed by address, so the string has to live until the call returns.
    uint8_t in[16] = {};
    in[0] = replace;
    X_ANSI_STRING* s = (X_ANSI_STRING*)(in + 8);
    *s = {(uint16_t)to.size(), (uint16_t)to.size(), (uint32_t)(uintptr_t)to.data()};
    X_IO_STATUS_BLOCK iosb = {};
    return xk_NtSetInformationFile(h, &iosb, in, sizeof in, 10);
}

// Marks the file for deletion or clears the mark again. The file goes away when the handle closes,
// not during this call.
uint32_t dispose(uint32_t h, bool del)
{
    uint8_t b = del;
    X_IO_STATUS_BLOCK iosb = {};
    return xk_NtSetInformationFile(h, &iosb, &b, 1, 13);
}

// The host path behind a title's e:\UDATA path; drive e: leads to Partition1 of the save folder.
// Tests use it to check on the host what a service did.
std::string udata(const std::string& name) { return save() + "\\Partition1\\UDATA\\" + name; }

TEST(Io, StartUpMakesThePartitionFolders)
{
    // Counting starts at 1 because partition 0 is not a folder but an image file, made when it is
    // first opened.
    for (int i = 1; i <= 7; i++) EXPECT_TRUE(host_exists(save() + "\\Partition" + std::to_string(i))) << i;
    for (const char* s : {"CACHE", "TDATA", "UDATA"}) EXPECT_TRUE(host_exists(save() + "\\Partition1\\" + s)) << s;
}

TEST(Io, ResolvesThroughTheDriveLinks)
{
    std::string xbox, host;
    // Two steps are visible here: the drive letter becomes a device path, and the device path
    // becomes a host path.
    ASSERT_TRUE(resolve_path("d:\\default.xbe", &xbox, &host));
    EXPECT_EQ(xbox, "\\Device\\CdRom0\\default.xbe");
    EXPECT_EQ(host, game() + "\\default.xbe");
    // The trailing backslash is dropped from the host path, so a partition's root has the same
    // form as any other folder.
    ASSERT_TRUE(resolve_path("\\Device\\Harddisk0\\Partition1\\", &xbox, &host));
    EXPECT_EQ(host, save() + "\\Partition1");
    // Two steps up from Partition1 lead to the root of the test tree, where this file really
    // exists. The refusal therefore comes from leaving the partition and not from a missing file.
    EXPECT_FALSE(resolve_path("e:\\..\\..\\game\\default.xbe", &xbox, &host));
}

// Every disposition on a missing and on an existing file: status, Information
// and what became of the file's contents.
TEST(Io, DispositionTable)
{
    // Read by column, the Information values are 0 superseded, 1 opened, 2 created, 3 overwritten,
    // 4 already exists and 5 does not exist. Disposition 3 shows the choice: it creates a missing
    // file (2) but opens an existing one with its contents kept (1).
    struct {
        uint32_t disp;
        bool exists;
        uint32_t status, info;
        const char* after;  // contents afterwards, null: no file
    } cases[] = {
        {0, false, 0, 2, ""},  {0, true, 0, 0, ""},
        {1, false, kNameNotFound, 5, nullptr},  {1, true, 0, 1, "old"},
        {2, false, 0, 2, ""},  {2, true, kNameCollision, 4, "old"},
        {3, false, 0, 2, ""},  {3, true, 0, 1, "old"},
        {4, false, kNameNotFound, 5, nullptr},  {4, true, 0, 3, ""},
        {5, false, 0, 2, ""},  {5, true, 0, 3, ""},
    };
    for (auto& c : cases) {
        std::string host = udata("disp.bin");
        // Removing the file first makes the cases independent of one another; otherwise a file
        // created by one case would turn the next "missing" case into an "existing" one.
        DeleteFileA(host.c_str());
        if (c.exists) write_host(host, "old");
        Opened o = create("e:\\UDATA\\disp.bin", c.disp);
        EXPECT_EQ(o.status, c.status) << c.disp << " " << c.exists;
        EXPECT_EQ(o.info, c.info) << c.disp << " " << c.exists;
        // The handle has to be closed before the next round, whose DeleteFileA needs the name to
        // become free at once.
        if (!o.status) close(o.handle);
        // An empty string stands for an existing file without contents, which is a different
        // outcome from no file.
        if (c.after)
            EXPECT_EQ(read_host(host), c.after) << c.disp << " " << c.exists;
        else
            EXPECT_FALSE(host_exists(host)) << c.disp << " " << c.exists;
    }
}

TEST(Io, OpenFileOpensWhatExists)
{
    write_host(udata("exists.txt"), "e");
    Opened o = open_existing("e:\\UDATA\\exists.txt", kOptNonDir);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.info, 1u);
    // This open leaves out kOptSync, so the handle must have a wait object.
    EXPECT_NE(io_wait_object(o.handle), nullptr);
    close(o.handle);
    o = open_existing("e:\\UDATA\\absent.txt");
    EXPECT_EQ(o.status, kNameNotFound);
    EXPECT_EQ(o.info, 5u);
    // A failed open must not leave an empty file behind.
    EXPECT_FALSE(host_exists(udata("absent.txt")));
}

TEST(Io, OpenRefusals)
{
    CreateDirectoryA(udata("folder").c_str(), nullptr);
    write_host(udata("plain.txt"), "p");
    LogCapture log;
    // The first two cases separate a missing file in an existing folder from a missing folder on
    // the way. In the last three the path itself cannot be resolved, and the expected Information
    // is the untouched filler from create.
    struct {
        const char* path;
        uint32_t disp, opt, status, info;
    } cases[] = {
        {"e:\\UDATA\\missing.txt", 1, kOptNonDir, kNameNotFound, 5},
        {"e:\\UDATA\\nofolder\\missing.txt", 1, kOptNonDir, kPathNotFound, 5},
        {"e:\\UDATA\\folder", 1, kOptNonDir, kFileIsADirectory, 4},
        {"e:\\UDATA\\plain.txt", 1, kOptDir, kNotADirectory, 4},
        {"e:\\UDATA\\plain.txt", 2, 0, kNameCollision, 4},
        {"\\Device\\Harddisk1\\Partition1\\x", 1, 0, kPathNotFound, 0xEEEEEEEE},
        {"\\device\\harddisk0\\partition", 1, 0, kPathNotFound, 0xEEEEEEEE},
        {"e:\\UDATA\\..\\..\\..\\game\\default.xbe", 1, 0, kPathNotFound, 0xEEEEEEEE},
    };
    for (auto& c : cases) {
        Opened o = create(c.path, c.disp, c.opt);
        EXPECT_EQ(o.status, c.status) << c.path;
        EXPECT_EQ(o.info, c.info) << c.path;
    }
    // Exactly one line is expected, and it quotes the path as the title wrote it.
    EXPECT_EQ(log.lines_with("NtCreateFile: unknown device for '\\device\\harddisk0\\partition'").size(), 1u);
}

TEST(Io, FoldersAreCreatedAndOpened)
{
    // The first open must report a creation, so no other test may make newdir beforehand.
    Opened o = create("e:\\UDATA\\newdir", 3, kOptDir);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.info, 2u);
    EXPECT_TRUE(GetFileAttributesA(udata("newdir").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    close(o.handle);
    o = create("e:\\UDATA\\newdir", 3, kOptDir);
    EXPECT_EQ(o.info, 1u);
    // A folder handle has no wait object, although this open did not ask for synchronous use.
    EXPECT_EQ(io_wait_object(o.handle), nullptr);
    close(o.handle);
    // A file relative to the folder's handle.
    o = create("e:\\UDATA\\newdir", 1, kOptDir);
    // The name has no drive; it is resolved against the folder behind the root handle, which must
    // therefore still be open.
    Opened child = create("inner.txt", 2, kOptSync | kOptNonDir, o.handle);
    EXPECT_EQ(child.status, 0u);
    EXPECT_TRUE(host_exists(udata("newdir\\inner.txt")));
    close(child.handle);
    close(o.handle);
}

TEST(Io, RawPartitionZero)
{
    std::string img = save() + "\\Partition0.img";
    // Without an image on the host, the open below has to create one itself.
    DeleteFileA(img.c_str());
    // Disposition 1 opens only what exists, yet it succeeds and reports "opened": for the title
    // the partition is always there, and creating the image stays hidden.
    Opened o = create("\\Device\\Harddisk0\\Partition0", 1, 0);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.info, 1u);
    // A new image has the minimum size of 0x80000 bytes, which is 512 KB, and the position starts
    // at 0.
    EXPECT_EQ(query_u64(o.handle, 20), 0x80000u);
    EXPECT_EQ(query_u64(o.handle, 14), 0u);
    EXPECT_EQ(write_at(o.handle, "sector", 0x400), 0u);
    close(o.handle);
    WIN32_FILE_ATTRIBUTE_DATA a;
    ASSERT_TRUE(GetFileAttributesExA(img.c_str(), GetFileExInfoStandard, &a));
    EXPECT_EQ(a.nFileSizeLow, 0x80000u);
    EXPECT_EQ(read_host(img).substr(0x400, 6), "sector");
    // A short image grows to the minimum; its bytes stay.
    write_host(img, "mbr");
    o = create("\\Device\\Harddisk0\\Partition0", 1, 0);
    ASSERT_EQ(o.status, 0u);
    // Reading from the current position also shows that growing the image did not leave the
    // handle's position at the new end.
    EXPECT_EQ(read_at(o.handle, 3, -1), "mbr");
    close(o.handle);
    EXPECT_EQ(read_host(img).size(), 0x80000u);
}

// The game folder: only opening for reading; everything that would create,
// change or remove something there is refused, and the tree stays as it was.
TEST(Io, GameFolderIsReadOnly)
{
    // Taken before the attempts and compared at the end, so a service that changes something and
    // still reports a refusal is caught.
    std::string before = tree_state(game());
    // These dispositions would create the missing file. Disposition 4 is not among them because it
    // fails on a missing file anyway.
    for (uint32_t disp : {0u, 2u, 3u, 5u}) {
        Opened o = create("d:\\new.bin", disp);
        EXPECT_EQ(o.status, kAccessDenied) << disp;
        EXPECT_EQ(o.info, 5u) << disp;
    }
    // On an existing file these are the dispositions that would throw its contents away.
    for (uint32_t disp : {0u, 4u, 5u}) EXPECT_EQ(create("d:\\default.xbe", disp).status, kAccessDenied) << disp;
    // The disposition only opens, but the delete option would remove the file at closing, so the
    // open itself has to be refused.
    EXPECT_EQ(create("d:\\default.xbe", 1, kOptSync | kOptNonDir | kOptDeleteOnClose).status, kAccessDenied);
    EXPECT_EQ(create("d:\\NewFolder", 3, kOptDir).status, kAccessDenied);
    Name del("d:\\default.xbe");
    EXPECT_EQ(xk_NtDeleteFile(&del.oa), kAccessDenied);
    Name deldir("d:\\Media");
    EXPECT_EQ(xk_NtDeleteFile(&deldir.oa), kAccessDenied);

    Opened o = create("d:\\default.xbe", 3);  // open if: the file exists, so this only opens it
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(o.info, 1u);
    EXPECT_EQ(read_at(o.handle, 4, 0), "XBEH");
    // create asks for the same access here as for save files, and the open succeeded; the refusal
    // has to come from the write.
    EXPECT_EQ(write_at(o.handle, "evil", 0), kAccessDenied);
    EXPECT_EQ(dispose(o.handle, true), kAccessDenied);
    EXPECT_EQ(set_u64(o.handle, 20, 1), kAccessDenied);
    EXPECT_EQ(set_u64(o.handle, 19, 0x10000), kAccessDenied);
    // Only the last write time at 0x10 is set; a request to change one time is enough to be
    // refused.
    uint8_t basic[40] = {};
    uint64_t t = 0x01D0000000000000ull;
    memcpy(basic + 0x10, &t, 8);
    X_IO_STATUS_BLOCK iosb;
    EXPECT_EQ(xk_NtSetInformationFile(o.handle, &iosb, basic, sizeof basic, 4), kAccessDenied);
    // Moving a file out would remove it from the game folder, so the source counts as much as the
    // target.
    EXPECT_EQ(rename(o.handle, "e:\\UDATA\\stolen.xbe"), kAccessDenied);
    EXPECT_EQ(set_u64(o.handle, 14, 2), 0u);  // the position is the handle's own
    close(o.handle);

    write_host(udata("plant.bin"), "plant");
    Opened p = create("e:\\UDATA\\plant.bin", 1);
    // Now the source may be changed and the target may not, first with a free name and then with
    // an existing file to replace.
    EXPECT_EQ(rename(p.handle, "d:\\planted.bin"), kAccessDenied);
    EXPECT_EQ(rename(p.handle, "d:\\default.xbe", true), kAccessDenied);
    close(p.handle);

    Opened dir = create("d:\\Media", 1, kOptDir);
    ASSERT_EQ(dir.status, 0u);
    EXPECT_EQ(rename(dir.handle, "e:\\UDATA\\Media"), kAccessDenied);
    close(dir.handle);

    // The length 6 counts the characters of the name without its terminator. The literal lives as
    // long as the program, so its address may be kept in the string.
    X_ANSI_STRING link = {6, 6, (uint32_t)(uintptr_t)"\\??\\g:"};
    const char target[] = "\\Device\\CdRom0\\LinkMade";
    X_ANSI_STRING dev = {(uint16_t)strlen(target), (uint16_t)strlen(target), (uint32_t)(uintptr_t)target};
    // Creating a link normally also makes its target folder, as SymbolicLinks shows. Here the link
    // is accepted but LinkMade must not appear, which the final comparison checks.
    EXPECT_EQ(xk_IoCreateSymbolicLink(&link, &dev), 0u);
    EXPECT_EQ(xk_IoDeleteSymbolicLink(&link), 0u);

    EXPECT_EQ(tree_state(game()), before);
}

TEST(Io, SequentialAndPositionalTransfers)
{
    Opened o = create("e:\\UDATA\\rw.bin", 5);
    ASSERT_EQ(o.status, 0u);
    // The first write moves the position to 10. The write at 4 then covers "45" and leaves the
    // position at 6, so the next sequential byte replaces "6" and the file reads 0123ABc789.
    EXPECT_EQ(write_at(o.handle, "0123456789", -1), 0u);
    EXPECT_EQ(write_at(o.handle, "AB", 4), 0u);
    EXPECT_EQ(query_u64(o.handle, 14), 6u);  // a positional transfer leaves the position after it
    EXPECT_EQ(write_at(o.handle, "c", -1), 0u);
    EXPECT_EQ(read_host(udata("rw.bin")), "0123ABc789");
    // The console's "use the current position" offset.
    EXPECT_EQ(read_at(o.handle, 2, (int64_t)0xFFFFFFFFFFFFFFFEull), "78");
    uint32_t st;
    // This read ends at position 8. The next one finds two of the eight bytes it wants and returns
    // them, and the one after that starts at the end and reports end of file.
    EXPECT_EQ(read_at(o.handle, 8, 0, &st), "0123ABc7");
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(read_at(o.handle, 8, -1, &st), "89");
    EXPECT_EQ(read_at(o.handle, 8, -1, &st), "");
    EXPECT_EQ(st, kEndOfFile);
    EXPECT_EQ(read_at(o.handle, 4, 100, &st), "");
    EXPECT_EQ(st, kEndOfFile);
    // A request for no bytes succeeds even at an offset beyond the end, where a request for four
    // bytes fails.
    EXPECT_EQ(read_at(o.handle, 0, 100, &st), "");
    EXPECT_EQ(st, 0u);
    // Starting from nonzero values proves that the flush writes the status.
    X_IO_STATUS_BLOCK iosb = {1, 1};
    EXPECT_EQ(xk_NtFlushBuffersFile(o.handle, &iosb), 0u);
    EXPECT_EQ(iosb.Status, 0u);
    close(o.handle);
}

// A handle value the file services did not issue is never used as a host handle.
TEST(Io, ForeignHandlesAreRefused)
{
    std::string host = udata("foreign.bin");
    // A valid handle on a real file: if a service passed the value on to the host, the call would
    // work and the file would change.
    HANDLE h = CreateFileA(host.c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t v = (uint32_t)(uintptr_t)h;
    char buf[64] = "data";
    int64_t off = 0;
    X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    EXPECT_EQ(xk_NtWriteFile(v, 0, 0, 0, &iosb, (uint32_t)(uintptr_t)buf, 4, &off), kInvalidHandle);
    EXPECT_EQ(xk_NtReadFile(v, 0, 0, 0, &iosb, (uint32_t)(uintptr_t)buf, 4, &off), kInvalidHandle);
    // A refused read or write leaves the status block alone, whereas set_u64 below expects the
    // refused change to fill it in.
    EXPECT_EQ(iosb.Status, 0xEEEEEEEEu);
    EXPECT_EQ(xk_NtQueryInformationFile(v, &iosb, (uint8_t*)buf, sizeof buf, 5), kInvalidHandle);
    EXPECT_EQ(set_u64(v, 20, 100), kInvalidHandle);
    EXPECT_EQ(xk_NtFlushBuffersFile(v, &iosb), kInvalidHandle);
    EXPECT_EQ(xk_NtQueryDirectoryFile(v, 0, 0, 0, &iosb, (uint8_t*)buf, sizeof buf, 1, nullptr, 0), kInvalidHandle);
    EXPECT_FALSE(io_close_handle(v));
    EXPECT_EQ(io_wait_object(v), nullptr);
    LARGE_INTEGER size;
    // The host handle must still work after io_close_handle refused it. A size of 0 shows that
    // neither the four-byte write nor the new end of file of 100 reached the file.
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0);
    CloseHandle(h);
}

// Fills len bytes and 16 more with a marker, so a write past the stated length can be seen. The
// returned pointer is valid only until buf is resized or assigned again.
uint8_t* canaried(std::vector<uint8_t>& buf, size_t len)
{
    buf.assign(len + 16, 0xA5);
    return buf.data();
}

bool untouched(const std::vector<uint8_t>& buf)
{
    for (uint8_t b : buf)
        if (b != 0xA5) return false;
    return true;
}

TEST(Io, InformationClasses)
{
    Opened o = create("e:\\UDATA\\info.bin", 5);
    ASSERT_EQ(o.status, 0u);
    // One byte more than 0x4000 makes rounding visible: the end of file is 0x4001, while the
    // allocation goes up to the next multiple of 0x4000, which is 0x8000.
    EXPECT_EQ(write_at(o.handle, std::string(0x4001, 'i'), 0), 0u);
    EXPECT_EQ(set_u64(o.handle, 14, 0x123), 0u);
    // Each row checks one field: its offset and width in the layout, and the size that Information
    // must report for the whole layout. Classes 5 and 34 have several rows because they carry
    // several fields.
    struct {
        uint32_t cls, size, offset, width;
        uint64_t value;
    } cases[] = {
        {5, 24, 0x00, 8, 0x8000},  {5, 24, 0x08, 8, 0x4001}, {5, 24, 0x10, 4, 1},      {14, 8, 0, 8, 0x123},
        {16, 4, 0, 4, 0x20},       {17, 4, 0, 4, 0},         {19, 8, 0, 8, 0x4001},    {20, 8, 0, 8, 0x4001},
        {34, 56, 0x20, 8, 0x8000}, {34, 56, 0x28, 8, 0x4001}, {34, 56, 0x30, 4, 0x20}, {4, 40, 0x20, 4, 0x20},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> buf;
        uint8_t* p = canaried(buf, 64);
        X_IO_STATUS_BLOCK iosb = {};
        ASSERT_EQ(xk_NtQueryInformationFile(o.handle, &iosb, p, 64, c.cls), 0u) << c.cls;
        EXPECT_EQ(iosb.Information, c.size) << c.cls;
        // Zeroed first, because a 4-byte field fills only the low half and the upper half would
        // otherwise hold leftovers.
        uint64_t v = 0;
        memcpy(&v, p + c.offset, c.width);
        EXPECT_EQ(v, c.value) << c.cls << " at " << c.offset;
        for (size_t i = 64; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xA5) << c.cls;
    }
    uint8_t std_info[24];
    X_IO_STATUS_BLOCK iosb;
    ASSERT_EQ(xk_NtQueryInformationFile(o.handle, &iosb, std_info, 24, 5), 0u);
    EXPECT_EQ(std_info[0x10], 1);  // links
    EXPECT_EQ(std_info[0x14], 0);  // delete pending
    EXPECT_EQ(std_info[0x15], 0);  // directory
    LogCapture log;
    // An unknown class is refused with the status in the block and one log line. The volume query
    // below behaves differently: its block stays untouched.
    EXPECT_EQ(xk_NtQueryInformationFile(o.handle, &iosb, std_info, 24, 9), kInvalidParameter);
    EXPECT_EQ(iosb.Status, kInvalidParameter);
    EXPECT_EQ(log.lines_with("NtQueryInformationFile: unhandled class 9").size(), 1u);
    close(o.handle);
}

// Every layout with times carries creation, last access, last write, and the
// last write again as the change time, whatever change time was set.
TEST(Io, TimesInEveryLayout)
{
    CreateDirectoryA(udata("times").c_str(), nullptr);
    Opened o = create("e:\\UDATA\\times\\t.bin", 5);
    ASSERT_EQ(o.status, 0u);
    // The times count units of 100 ns, so the three lie two seconds apart. That keeps them
    // distinct, and a layout with two fields swapped would fail.
    const uint64_t created = 0x01D0000000000000ull, accessed = created + 20000000, written = created + 40000000;
    // The change time at 0x18 stays zero here, yet the queries must return the last write time in
    // its place.
    uint8_t basic[40] = {};
    memcpy(basic + 0x00, &created, 8);
    memcpy(basic + 0x08, &accessed, 8);
    memcpy(basic + 0x10, &written, 8);
    X_IO_STATUS_BLOCK iosb;
    ASSERT_EQ(xk_NtSetInformationFile(o.handle, &iosb, basic, sizeof basic, 4), 0u);

    // A host without creation times of its own answers with another time.
    WIN32_FILE_ATTRIBUTE_DATA host;
    ASSERT_TRUE(GetFileAttributesExA(udata("times\\t.bin").c_str(), GetFileExInfoStandard, &host));
    const uint64_t host_created =
        (uint64_t)host.ftCreationTime.dwHighDateTime << 32 | host.ftCreationTime.dwLowDateTime;
    // Compares four consecutive times, 32 bytes, from wherever they begin in a layout; the text
    // names the layout in a failure message.
    auto times_at = [&](const uint8_t* p, const char* what) {
        uint64_t t[4];
        memcpy(t, p, sizeof t);
        EXPECT_EQ(t[0], host_created) << what;
        EXPECT_EQ(t[1], accessed) << what;
        EXPECT_EQ(t[2], written) << what;
        EXPECT_EQ(t[3], written) << what;
    };
    // The directory entry needs the most room: 0x40 bytes before the name and 5 for "t.bin", 69 of
    // the 80 available.
    uint8_t buf[0x40 + 16];
    ASSERT_EQ(xk_NtQueryInformationFile(o.handle, &iosb, buf, sizeof buf, 4), 0u);
    times_at(buf, "basic");
    ASSERT_EQ(xk_NtQueryInformationFile(o.handle, &iosb, buf, sizeof buf, 34), 0u);
    times_at(buf, "network open");
    close(o.handle);
    Name n("e:\\UDATA\\times\\t.bin");
    ASSERT_EQ(xk_NtQueryFullAttributesFile(&n.oa, buf), 0u);
    times_at(buf, "full attributes");
    Opened dir = create("e:\\UDATA\\times", 1, kOptDir);
    ASSERT_EQ(dir.status, 0u);
    X_ANSI_STRING mask = {5, 5, (uint32_t)(uintptr_t)"t.bin"};
    ASSERT_EQ(xk_NtQueryDirectoryFile(dir.handle, 0, 0, 0, &iosb, buf, sizeof buf, 1, &mask, 0), 0u);
    // In a directory entry the times follow the first 8 bytes, while the other three layouts begin
    // with them.
    times_at(buf + 0x08, "directory entry");
    close(dir.handle);
}

// A buffer shorter than the layout it would receive gets nothing at all.
TEST(Io, ShortQueryBuffersAreLeftAlone)
{
    Opened o = create("e:\\UDATA\\short.bin", 5);
    ASSERT_EQ(o.status, 0u);
    // The size is the smallest buffer that is accepted; the loop offers one byte less. For volume
    // class 5 that is 12 bytes, although its complete answer with the name takes 16.
    struct {
        bool volume;
        uint32_t cls, size;
    } cases[] = {{false, 4, 40}, {false, 5, 24}, {false, 14, 8}, {false, 16, 4}, {false, 17, 4},
                 {false, 19, 8}, {false, 20, 8}, {false, 34, 56}, {true, 3, 24},  {true, 4, 8},
                 {true, 5, 12}};
    for (auto& c : cases) {
        std::vector<uint8_t> buf;
        // The marker also covers the 16 bytes after the short buffer, so both a partial answer and
        // an overrun are found.
        uint8_t* p = canaried(buf, c.size - 1);
        X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
        uint32_t st = c.volume ? xk_NtQueryVolumeInformationFile(o.handle, &iosb, p, c.size - 1, c.cls)
                               : xk_NtQueryInformationFile(o.handle, &iosb, p, c.size - 1, c.cls);
        EXPECT_EQ(st, kInfoLengthMismatch) << c.volume << " " << c.cls;
        EXPECT_EQ(iosb.Status, kInfoLengthMismatch);
        EXPECT_EQ(iosb.Information, 0u);
        EXPECT_TRUE(untouched(buf)) << c.volume << " " << c.cls;
    }
    close(o.handle);
}

TEST(Io, VolumeAndDeviceAnswers)
{
    uint8_t buf[32];
    X_IO_STATUS_BLOCK iosb;
    memset(buf, 0xA5, sizeof buf);
    // The volume queries and the device request are answered for handle 0 as well, without an open
    // file.
    ASSERT_EQ(xk_NtQueryVolumeInformationFile(0, &iosb, buf, sizeof buf, 5), 0u);
    EXPECT_EQ(iosb.Information, 16u);
    EXPECT_EQ(memcmp(buf + 12, "FATX", 4), 0);
    memset(buf, 0xA5, sizeof buf);
    // The fixed part fits in 12 bytes, so the call succeeds. Information still reports 16, the
    // size with the name, and byte 12 keeps its marker.
    ASSERT_EQ(xk_NtQueryVolumeInformationFile(0, &iosb, buf, 12, 5), 0u);  // no room for the name
    EXPECT_EQ(iosb.Information, 16u);
    EXPECT_EQ(buf[12], 0xA5);
    ASSERT_EQ(xk_NtQueryVolumeInformationFile(0, &iosb, buf, sizeof buf, 3), 0u);
    uint64_t total;
    memcpy(&total, buf, 8);
    EXPECT_EQ(total, 0x80000u);
    memset(buf, 0xA5, sizeof buf);
    // This class accepts a short buffer: it clears the 10 bytes it was given, reports 10 and
    // leaves byte 10 alone.
    ASSERT_EQ(xk_NtQueryVolumeInformationFile(0, &iosb, buf, 10, 1), 0u);
    EXPECT_EQ(iosb.Information, 10u);
    EXPECT_EQ(buf[9], 0);
    EXPECT_EQ(buf[10], 0xA5);
    iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    EXPECT_EQ(xk_NtQueryVolumeInformationFile(0, &iosb, buf, sizeof buf, 7), kInvalidParameter);
    EXPECT_EQ(iosb.Status, 0xEEEEEEEEu);

    uint8_t geo[24];
    // The answer is six 32-bit words. Word 1 is not checked.
    ASSERT_EQ(xk_NtDeviceIoControlFile(0, 0, 0, 0, &iosb, 0x70000, 0, 0, geo, sizeof geo), 0u);
    EXPECT_EQ(iosb.Information, 24u);
    uint32_t w[6];
    memcpy(w, geo, sizeof w);
    EXPECT_EQ(w[0], 4096u);
    EXPECT_EQ(w[2], 12u);
    EXPECT_EQ(w[3], 255u);
    EXPECT_EQ(w[4], 63u);
    EXPECT_EQ(w[5], 512u);
    memset(geo, 0xA5, sizeof geo);
    // With room for only 20 of the 24 bytes the request still succeeds, but it clears the buffer
    // and reports 0 bytes. The marker at byte 20 shows that the length is respected.
    ASSERT_EQ(xk_NtDeviceIoControlFile(0, 0, 0, 0, &iosb, 0x70000, 0, 0, geo, 20), 0u);
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_EQ(geo[19], 0);
    EXPECT_EQ(geo[20], 0xA5);
}

TEST(Io, SizesKeepThePosition)
{
    Opened o = create("e:\\UDATA\\size.bin", 5);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(write_at(o.handle, "0123456789", 0), 0u);
    // The position is set to 3 before the size changes and queried after them, even though the
    // file is grown and cut in between.
    EXPECT_EQ(set_u64(o.handle, 14, 3), 0u);
    EXPECT_EQ(set_u64(o.handle, 19, 4), 0u);  // allocation never shrinks
    EXPECT_EQ(read_host(udata("size.bin")).size(), 10u);
    // A larger allocation really lengthens the host file, from 10 to 16 bytes.
    EXPECT_EQ(set_u64(o.handle, 19, 16), 0u);
    EXPECT_EQ(read_host(udata("size.bin")).size(), 16u);
    EXPECT_EQ(set_u64(o.handle, 20, 6), 0u);
    EXPECT_EQ(read_host(udata("size.bin")), "012345");
    EXPECT_EQ(set_u64(o.handle, 20, 8), 0u);
    // The explicit length is needed because the string contains zero bytes; without it the
    // comparison would stop at "012345". The two added bytes must be zero and not the old "67".
    EXPECT_EQ(read_host(udata("size.bin")), std::string("012345\0\0", 8));
    EXPECT_EQ(query_u64(o.handle, 14), 3u);
    close(o.handle);
}

TEST(Io, RenameKeepsTheHandle)
{
    // The rename below does not replace, so a leftover target would make it fail with a name
    // collision.
    DeleteFileA(udata("moved.bin").c_str());
    Opened o = create("e:\\UDATA\\first.bin", 5);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(write_at(o.handle, "payload", 0), 0u);
    EXPECT_EQ(rename(o.handle, "\\??\\e:\\UDATA\\moved.bin"), 0u);
    EXPECT_FALSE(host_exists(udata("first.bin")));
    EXPECT_EQ(read_host(udata("moved.bin")), "payload");
    // The handle has to follow the file: reading and appending go on under the new name, without a
    // new open.
    EXPECT_EQ(read_at(o.handle, 7, 0), "payload");
    EXPECT_EQ(write_at(o.handle, "!", 7), 0u);
    EXPECT_EQ(read_host(udata("moved.bin")), "payload!");
    // A second rename, an occupied target with and without replacing, an escape.
    write_host(udata("other.bin"), "other");
    EXPECT_EQ(rename(o.handle, "e:\\UDATA\\other.bin"), kNameCollision);
    // A refused rename must leave the handle usable and still on its old file.
    EXPECT_EQ(read_at(o.handle, 8, 0), "payload!");
    EXPECT_EQ(rename(o.handle, "e:\\UDATA\\other.bin", true), 0u);
    EXPECT_EQ(read_host(udata("other.bin")), "payload!");
    EXPECT_EQ(rename(o.handle, "e:\\UDATA\\..\\..\\..\\out.bin"), kPathNotFound);
    // No link exists for this drive, so the name resolves to no device and gives the same status
    // as the escape above.
    EXPECT_EQ(rename(o.handle, "q:\\nowhere.bin"), kPathNotFound);
    // A file relative to a folder handle resolves through the folder's new name.
    Opened dir = create("e:\\UDATA\\olddir", 3, kOptDir);
    ASSERT_EQ(dir.status, 0u);
    EXPECT_EQ(rename(dir.handle, "e:\\UDATA\\newname"), 0u);
    // If the handle still remembered the old folder name, this path would point to a folder that
    // no longer exists.
    Opened child = create("child.txt", 2, kOptSync | kOptNonDir, dir.handle);
    EXPECT_EQ(child.status, 0u);
    EXPECT_TRUE(host_exists(udata("newname\\child.txt")));
    close(child.handle);
    close(dir.handle);
    close(o.handle);
    // The handle's closing released the file.
    EXPECT_TRUE(DeleteFileA(udata("other.bin").c_str()));
}

// A renamed file keeps what its handle could do: it can still be marked for deletion.
TEST(Io, RenamedFileCanBeDeleted)
{
    Opened o = create("e:\\UDATA\\scratch.tmp", 5);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(write_at(o.handle, "temp", 0), 0u);
    ASSERT_EQ(rename(o.handle, "e:\\UDATA\\scratch.sav"), 0u);
    EXPECT_EQ(dispose(o.handle, true), 0u);
    close(o.handle);
    EXPECT_FALSE(host_exists(udata("scratch.sav")));
    EXPECT_FALSE(host_exists(udata("scratch.tmp")));
}

// A file another program holds open against writers opens for reading only;
// after a rename its record must still read (the new handle falls back to
// read access as the open did).
TEST(Io, RenamedReadOnlyFileStillReads)
{
    std::string from = udata("ro.bin"), to = udata("ro_moved.bin");
    DeleteFileA(to.c_str());
    write_host(from, "locked");
    // Write sharing is left out, so an open that asks for write access fails while this handle
    // exists. Delete sharing is needed because the rename below would otherwise be refused by the
    // host.
    HANDLE other = CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    Opened o = open_existing("e:\\UDATA\\ro.bin");
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(rename(o.handle, "e:\\UDATA\\ro_moved.bin"), 0u);
    EXPECT_EQ(read_at(o.handle, 6, 0), "locked");
    EXPECT_EQ(query_u64(o.handle, 5, 8), 6u);  // the standard class's end of file
    close(o.handle);
    CloseHandle(other);
    EXPECT_TRUE(DeleteFileA(to.c_str()));
}

TEST(Io, DeleteOnCloseAndDisposition)
{
    Opened o = create("e:\\UDATA\\temp.bin", 5, kOptSync | kOptNonDir | kOptDeleteOnClose);
    ASSERT_EQ(o.status, 0u);
    EXPECT_EQ(write_at(o.handle, "x", 0), 0u);
    // The file stays visible until its handle closes; the delete option takes effect only then.
    EXPECT_TRUE(host_exists(udata("temp.bin")));
    close(o.handle);
    EXPECT_FALSE(host_exists(udata("temp.bin")));

    o = create("e:\\UDATA\\disposed.bin", 5);
    EXPECT_EQ(dispose(o.handle, true), 0u);
    // Clearing the mark before closing must keep the file. The next open marks it without
    // clearing, and then it goes.
    EXPECT_EQ(dispose(o.handle, false), 0u);
    close(o.handle);
    EXPECT_TRUE(host_exists(udata("disposed.bin")));
    o = create("e:\\UDATA\\disposed.bin", 1);
    EXPECT_EQ(dispose(o.handle, true), 0u);
    close(o.handle);
    EXPECT_FALSE(host_exists(udata("disposed.bin")));

    write_host(udata("gone.bin"), "g");
    Name n("e:\\UDATA\\gone.bin");
    EXPECT_EQ(xk_NtDeleteFile(&n.oa), 0u);
    EXPECT_FALSE(host_exists(udata("gone.bin")));
    EXPECT_EQ(xk_NtDeleteFile(&n.oa), kNameNotFound);
    Name bad("e:\\UDATA\\..\\..\\..\\game\\default.xbe");
    EXPECT_EQ(xk_NtDeleteFile(&bad.oa), kPathNotFound);
    // The file lies in the game folder, outside the partition, so the climbing path must not have
    // reached it.
    EXPECT_TRUE(host_exists(game() + "\\default.xbe"));
}

struct Entry {
    uint32_t status, info;
    std::string name;
};

// Fetches one directory entry. A null mask is passed as a null pointer and continues the running
// search with its mask; restart begins again, here together with a new mask.
Entry next_entry(uint32_t dir, const char* mask, uint32_t len = 512, bool restart = false)
{
    std::vector<uint8_t> buf(len + 16, 0xA5);
    X_ANSI_STRING m = {0, 0, 0};
    if (mask) m = {(uint16_t)strlen(mask), (uint16_t)strlen(mask), (uint32_t)(uintptr_t)mask};
    X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    Entry e;
    e.status = xk_NtQueryDirectoryFile(dir, 0, 0, 0, &iosb, buf.data(), len, 1, mask ? &m : nullptr, restart);
    e.info = iosb.Information;
    if (e.status == 0) {
        uint32_t n;
        // The name's length stands at 0x3C and the name at 0x40. It is copied by length, not up to
        // a terminator. Information must be the sum, for example 0x45 for "a.xbe".
        memcpy(&n, buf.data() + 0x3C, 4);
        e.name.assign((const char*)buf.data() + 0x40, n);
        EXPECT_EQ(e.info, 0x40 + n);
        // The first byte after the stated length must keep its marker.
        EXPECT_EQ(buf[len], 0xA5);
    }
    return e;
}

TEST(Io, Enumeration)
{
    CreateDirectoryA(udata("enum").c_str(), nullptr);
    // "B.XBE" shows that masks ignore case, c.txt must be filtered out by "*.xbe", and the long
    // name is there to overflow the short buffer.
    for (const char* n : {"a.xbe", "B.XBE", "c.txt", "long_name_for_a_small_buffer.xbe"})
        write_host(udata("enum\\") + n, n);
    CreateDirectoryA(udata("enum\\sub.xbe").c_str(), nullptr);
    Opened dir = create("e:\\UDATA\\enum", 1, kOptDir);
    ASSERT_EQ(dir.status, 0u);

    std::set<std::string> names;
    // Only the first call gives the mask; the following ones pass null and must still be filtered
    // by it.
    Entry e = next_entry(dir.handle, "*.xbe");
    for (; e.status == 0; e = next_entry(dir.handle, nullptr)) names.insert(e.name);
    EXPECT_EQ(e.status, kNoMoreFiles);
    EXPECT_EQ(e.info, 0u);
    EXPECT_EQ(names, (std::set<std::string>{"a.xbe", "B.XBE", "long_name_for_a_small_buffer.xbe", "sub.xbe"}));
    EXPECT_EQ(next_entry(dir.handle, nullptr).status, kNoMoreFiles);  // stays exhausted

    // A restart with every name; a buffer too short for one name returns it next time.
    names.clear();
    // Leaves room for 10 characters of a name. The short names need at most 7, but the long one
    // has 32 and would need 96 bytes.
    constexpr uint32_t kShort = 0x40 + 10;
    e = next_entry(dir.handle, "*", kShort, true);
    bool overflowed = false;
    for (; e.status == 0 || e.status == kBufferOverflow; e = next_entry(dir.handle, nullptr, kShort)) {
        if (e.status == kBufferOverflow) {
            overflowed = true;
            EXPECT_EQ(e.info, 0xEEEEEEEEu);
            // An overflow must not use up the entry: a larger buffer has to return the same name,
            // otherwise it would be lost from the listing.
            e = next_entry(dir.handle, nullptr, 512);
            EXPECT_EQ(e.name, "long_name_for_a_small_buffer.xbe");
        }
        names.insert(e.name);
    }
    EXPECT_TRUE(overflowed);
    // The four files and the subfolder; "." and ".." are not reported, or the count would be 7.
    EXPECT_EQ(names.size(), 5u);

    e = next_entry(dir.handle, "*.zip", 512, true);
    // A search without a first match has its own status, different from one that has run out of
    // entries.
    EXPECT_EQ(e.status, kNoSuchFile);
    close(dir.handle);

    Opened file = create("e:\\UDATA\\enum\\c.txt", 1);
    EXPECT_EQ(next_entry(file.handle, "*").status, kInvalidHandle);
    close(file.handle);
}

TEST(Io, FullAttributes)
{
    uint8_t buf[56 + 8];
    memset(buf, 0xA5, sizeof buf);
    Name n("d:\\Media\\Intro.bik");
    ASSERT_EQ(xk_NtQueryFullAttributesFile(&n.oa, buf), 0u);
    uint64_t alloc, size;
    uint32_t attrs;
    memcpy(&alloc, buf + 0x20, 8);
    memcpy(&size, buf + 0x28, 8);
    memcpy(&attrs, buf + 0x30, 4);
    EXPECT_EQ(size, 5000u);
    // 5000 bytes are rounded up to one unit of 0x4000.
    EXPECT_EQ(alloc, 0x4000u);
    // Bit 0x10 tells folders from files: clear here, set for Media below.
    EXPECT_EQ(attrs & 0x10, 0u);
    EXPECT_EQ(buf[0x34], 0xA5);  // Reserved
    Name d("d:\\Media");
    ASSERT_EQ(xk_NtQueryFullAttributesFile(&d.oa, buf), 0u);
    memcpy(&attrs, buf + 0x30, 4);
    EXPECT_EQ(attrs & 0x10, 0x10u);
    Name missing("d:\\Media\\none.bik");
    EXPECT_EQ(xk_NtQueryFullAttributesFile(&missing.oa, buf), kNameNotFound);
    Name unknown("\\Device\\Floppy0\\x");
    // An existing device without the file gives "name not found"; a device that does not exist
    // gives "path not found".
    EXPECT_EQ(xk_NtQueryFullAttributesFile(&unknown.oa, buf), kPathNotFound);
}

TEST(Io, SymbolicLinks)
{
    LogCapture log;
    const char name[] = "\\??\\Y:";
    const char target[] = "\\Device\\Harddisk0\\Partition6\\Deep\\Tree";
    X_ANSI_STRING link = {(uint16_t)strlen(name), (uint16_t)strlen(name), (uint32_t)(uintptr_t)name};
    X_ANSI_STRING dev = {(uint16_t)strlen(target), (uint16_t)strlen(target), (uint32_t)(uintptr_t)target};
    EXPECT_EQ(xk_IoCreateSymbolicLink(&link, &dev), 0u);
    // The link was made as Y: but is logged as y:, so names are stored in lower case and both
    // spellings find it.
    EXPECT_EQ(log.lines_with("IoCreateSymbolicLink \\??\\y: -> \\Device\\Harddisk0\\Partition6\\Deep\\Tree").size(),
              1u);
    // Neither Deep nor Tree existed before; creating the link made the whole path on the host.
    EXPECT_TRUE(host_exists(save() + "\\Partition6\\Deep\\Tree"));
    Opened o = create("y:\\file.txt", 2);
    EXPECT_EQ(o.status, 0u);
    close(o.handle);
    EXPECT_TRUE(host_exists(save() + "\\Partition6\\Deep\\Tree\\file.txt"));

    Name lname("\\??\\y:");
    uint32_t lh = 0;
    ASSERT_EQ(xk_NtOpenSymbolicLinkObject(&lh, &lname.oa), 0u);
    char out[64];
    // The target has 38 characters, so a maximum of 8 is too small. The call then reports the full
    // length, and the second attempt with 64 bytes succeeds.
    X_ANSI_STRING got = {0, 8, (uint32_t)(uintptr_t)out};
    uint32_t returned = 0;
    EXPECT_EQ(xk_NtQuerySymbolicLinkObject(lh, &got, &returned), kBufferTooSmall);
    EXPECT_EQ(returned, strlen(target));
    got.MaximumLength = sizeof out;
    ASSERT_EQ(xk_NtQuerySymbolicLinkObject(lh, &got, &returned), 0u);
    EXPECT_EQ(std::string(out, got.Length), target);
    Opened file = create("y:\\file.txt", 1);
    // The handle is valid but belongs to a file, so it must not be accepted as a link.
    EXPECT_EQ(xk_NtQuerySymbolicLinkObject(file.handle, &got, &returned), kInvalidHandle);
    close(file.handle);
    close(lh);

    EXPECT_EQ(xk_IoDeleteSymbolicLink(&link), 0u);
    EXPECT_EQ(xk_IoDeleteSymbolicLink(&link), kNameNotFound);
    EXPECT_EQ(xk_NtOpenSymbolicLinkObject(&lh, &lname.oa), kNameNotFound);
    // The file still exists on the host; only the way to it is gone with the link.
    EXPECT_EQ(create("y:\\file.txt", 1).status, kPathNotFound);

    // A link target that climbs out creates nothing and resolves nothing.
    const char up[] = "\\Device\\Harddisk0\\Partition6\\..\\..\\escaped";
    X_ANSI_STRING updev = {(uint16_t)strlen(up), (uint16_t)strlen(up), (uint32_t)(uintptr_t)up};
    // The link itself is accepted even though its target leaves the partition. The checks after it
    // show that no folder was made and that paths through the link are refused.
    EXPECT_EQ(xk_IoCreateSymbolicLink(&link, &updev), 0u);
    EXPECT_FALSE(host_exists(g_root + "\\escaped"));
    EXPECT_EQ(create("y:\\x.txt", 2).status, kPathNotFound);
    EXPECT_EQ(xk_IoDeleteSymbolicLink(&link), 0u);
}

TEST(Io, CreateDevice)
{
    uint32_t dev = 0;
    ASSERT_EQ(xk_IoCreateDevice(0, 16, nullptr, 7, 0, &dev), 0u);
    uint32_t ext;
    memcpy(&ext, (void*)(uintptr_t)(dev + 0x18), 4);
    // The extension lies in the same block, 256 bytes after the start of the device, and its
    // address is stored at 0x18.
    EXPECT_EQ(ext, dev + 256);
    EXPECT_EQ(memcmp((void*)(uintptr_t)ext, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    uint32_t none = 0x1234;
    // Adding the 256 bytes in front of the extension to 0xFFFFFFF0 wraps in 32 bits to 0xF0, which
    // would look like a small request. The call has to fail and leave the output value as it was.
    EXPECT_EQ(xk_IoCreateDevice(0, 0xFFFFFFF0u, nullptr, 7, 0, &none), 0xC000009Au);
    EXPECT_EQ(none, 0x1234u);
}

// What the completion routine saw at the moment it ran. The tests compare these copies, because
// the status block and the event could look different by the time a test reads them.
struct ApcSeen {
    std::atomic<int> calls{0};
    uint32_t ctx = 0, iosb = 0, status_then = 0, info_then = 0;
    bool event_set_then = false;
    HANDLE event = nullptr;
};
ApcSeen g_apc;

void __stdcall completion(uint32_t ctx, uint32_t iosb, uint32_t reserved)
{
    g_apc.ctx = ctx;
    g_apc.iosb = iosb;
    g_apc.status_then = ((X_IO_STATUS_BLOCK*)(uintptr_t)iosb)->Status;
    g_apc.info_then = ((X_IO_STATUS_BLOCK*)(uintptr_t)iosb)->Information;
    // The fixture's event is manual-reset, so this zero-length wait only looks at it and does not
    // clear it.
    g_apc.event_set_then = g_apc.event && WaitForSingleObject(g_apc.event, 0) == WAIT_OBJECT_0;
    // Counted last, so that once the count has changed the other fields are complete.
    g_apc.calls++;
}

// A routine queued to this thread runs only in an alertable wait, which SleepEx provides. The loop
// gives up after 200 waits of 10 ms, about 2 seconds, and more calls than wanted also count as
// failure.
bool run_apcs(int want)
{
    for (int i = 0; i < 200 && g_apc.calls < want; i++) SleepEx(10, TRUE);
    return g_apc.calls == want;
}

double ms_since(LARGE_INTEGER t0)
{
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return (t.QuadPart - t0.QuadPart) * 1000.0 / f.QuadPart;
}

// Gives each test an asynchronous handle on a file of 1000 bytes and an event. The file is written
// through a separate synchronous handle that is closed first.
class IoAsync : public ::testing::Test {
protected:
    void SetUp() override
    {
        Opened w = create("e:\\UDATA\\async.bin", 5);
        ASSERT_EQ(w.status, 0u);
        ASSERT_EQ(write_at(w.handle, std::string(1000, 'a'), 0), 0u);
        close(w.handle);
        Opened o = create("e:\\UDATA\\async.bin", 1, kOptNonDir);
        ASSERT_EQ(o.status, 0u);
        h = o.handle;
        // Manual-reset and already set, so a test that finds it clear afterwards knows that the
        // read itself cleared it.
        ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        // Lets routines left over from an earlier test run now, before the counter is set to 0;
        // otherwise they would be counted in this test.
        SleepEx(0, TRUE);
        g_apc.calls = 0;
        g_apc.event = ev;
    }
    void TearDown() override
    {
        close(h);
        CloseHandle(ev);
        g_apc.event = nullptr;
    }
    uint32_t h = 0;
    HANDLE ev = nullptr;
};

TEST_F(IoAsync, ReadCompletesLaterWithStatusEventAndRoutine)
{
    // The wait object is set while no read is outstanding, clear during one, and set again after
    // its delivery.
    HANDLE idle = (HANDLE)io_wait_object(h);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(WaitForSingleObject(idle, 0), WAIT_OBJECT_0);
    char buf[400] = {};
    // The block is filled in while this thread is looping on it, and volatile makes the loop read
    // it from memory again each time.
    volatile X_IO_STATUS_BLOCK iosb = {0xEEEEEEEE, 0xEEEEEEEE};
    int64_t off = 100;
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    uint32_t st = xk_NtReadFile(h, (uint32_t)(uintptr_t)ev, (uint32_t)(uintptr_t)completion, 0x1234,
                                (X_IO_STATUS_BLOCK*)&iosb, (uint32_t)(uintptr_t)buf, 300, &off);
    // Status, event and wait object are sampled right after the call. The clock is checked only
    // afterwards, so a short elapsed time proves that the samples were taken before delivery was
    // due.
    uint32_t seen = iosb.Status;
    DWORD event_then = WaitForSingleObject(ev, 0), idle_then = WaitForSingleObject(idle, 0);
    EXPECT_EQ(st, kPending);
    // Nothing is delivered before 2 ms have passed; a thread held up longer than
    // that may already see the completion.
    if (ms_since(t0) < 1.9) {
        EXPECT_EQ(seen, kPending);
        EXPECT_EQ(event_then, (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(idle_then, (DWORD)WAIT_TIMEOUT);
    }
    // Status changes last: once it does, the byte count is final.
    while (iosb.Status == kPending && ms_since(t0) < 2000) {
    }
    EXPECT_EQ(iosb.Information, 300u);
    EXPECT_GE(ms_since(t0), 1.9);
    EXPECT_EQ(iosb.Status, 0u);
    // The status changes before the event is set, so the loop above is no proof for the event and
    // a real wait is needed.
    ASSERT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(idle, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(std::string(buf, 300), std::string(300, 'a'));
    // The routine waits for an alertable wait of the reading thread.
    Sleep(20);
    // Sleep is not alertable, so the routine must still be waiting although the read was
    // delivered.
    EXPECT_EQ(g_apc.calls, 0);
    ASSERT_TRUE(run_apcs(1));
    EXPECT_EQ(g_apc.ctx, 0x1234u);
    EXPECT_EQ(g_apc.iosb, (uint32_t)(uintptr_t)&iosb);
    EXPECT_EQ(g_apc.status_then, 0u);
    EXPECT_EQ(g_apc.info_then, 300u);
    EXPECT_TRUE(g_apc.event_set_then);
}

TEST_F(IoAsync, FailedReadsAreDeliveredToo)
{
    char buf[16];
    X_IO_STATUS_BLOCK iosb = {};
    // The file has 1000 bytes. The read still returns pending, and the end-of-file status arrives
    // through the block, the event and the routine.
    int64_t off = 5000;
    EXPECT_EQ(xk_NtReadFile(h, (uint32_t)(uintptr_t)ev, (uint32_t)(uintptr_t)completion, 7, &iosb,
                            (uint32_t)(uintptr_t)buf, 16, &off),
              kPending);
    ASSERT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(iosb.Status, kEndOfFile);
    EXPECT_EQ(iosb.Information, 0u);
    ASSERT_TRUE(run_apcs(1));
    EXPECT_EQ(g_apc.status_then, kEndOfFile);
}

// The completion sets the event the title named at the read, even when the
// title closed it meanwhile and the host gave its value to another event.
TEST_F(IoAsync, ACompletionNeverSetsAnEventThatReusedTheValue)
{
    // The title's event gets closed in this test, so the handle's own wait object is the way to
    // learn of the delivery.
    HANDLE idle = (HANDLE)io_wait_object(h);
    bool reused = false;
    // The host decides whether a closed handle value comes back at once, so the situation is tried
    // up to 20 times.
    for (int tries = 0; tries < 20 && !reused; tries++) {
        HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char buf[4];
        X_IO_STATUS_BLOCK iosb = {};
        int64_t off = 0;
        ASSERT_EQ(xk_NtReadFile(h, (uint32_t)(uintptr_t)mine, 0, 0, &iosb, (uint32_t)(uintptr_t)buf, 4, &off),
                  kPending);
        CloseHandle(mine);
        HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        reused = other == mine;
        // Waiting also keeps buf and iosb alive until the delivery has written to them; they go
        // out of scope at the end of the round.
        ASSERT_EQ(WaitForSingleObject(idle, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(iosb.Status, 0u);
        EXPECT_EQ(WaitForSingleObject(other, 0), (DWORD)WAIT_TIMEOUT);
        CloseHandle(other);
    }
    if (!reused) GTEST_SKIP() << "the host never gave a closed value to the next event";
}

TEST_F(IoAsync, IdleOnlyWhenEveryReadIsDelivered)
{
    HANDLE idle = (HANDLE)io_wait_object(h);
    X_IO_STATUS_BLOCK iosb[3];
    char buf[3][10];
    for (int i = 0; i < 3; i++) {
        // The offset variable ends with each round while its read is still pending, so the service
        // must have taken its value before returning.
        int64_t off = i * 10;
        EXPECT_EQ(xk_NtReadFile(h, 0, 0, 0, &iosb[i], (uint32_t)(uintptr_t)buf[i], 10, &off), kPending);
    }
    ASSERT_EQ(WaitForSingleObject(idle, 1000), WAIT_OBJECT_0);
    for (auto& b : iosb) {
        EXPECT_EQ(b.Status, 0u);
        EXPECT_EQ(b.Information, 10u);
    }
}

TEST_F(IoAsync, WithoutAnOffsetOrOnASynchronousFileAtOnce)
{
    char buf[8];
    X_IO_STATUS_BLOCK iosb = {};
    // The fixture's event starts out set, so it is cleared first; otherwise the check after the
    // read would prove nothing.
    ResetEvent(ev);
    // Without an offset the read finishes inside the call, even on the asynchronous handle. The
    // event is set at once, but the routine still waits for an alertable wait.
    EXPECT_EQ(xk_NtReadFile(h, (uint32_t)(uintptr_t)ev, (uint32_t)(uintptr_t)completion, 1, &iosb,
                            (uint32_t)(uintptr_t)buf, 8, nullptr),
              0u);
    EXPECT_EQ(iosb.Status, 0u);
    EXPECT_EQ(iosb.Information, 8u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    Opened s = create("e:\\UDATA\\async.bin", 1, kOptSync | kOptNonDir);
    EXPECT_EQ(io_wait_object(s.handle), nullptr);
    // Four bytes before the end of the file, so 8 requested bytes give 4.
    int64_t off = 996;
    ResetEvent(ev);
    EXPECT_EQ(xk_NtReadFile(s.handle, (uint32_t)(uintptr_t)ev, (uint32_t)(uintptr_t)completion, 2, &iosb,
                            (uint32_t)(uintptr_t)buf, 8, &off),
              0u);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(write_at(s.handle, "w", 0), 0u);  // writes never wait
    close(s.handle);
    // Both routines were queued and neither has run yet. The last context seen is 2, so they run
    // in the order of the reads, and the second one runs although its handle is already closed.
    ASSERT_TRUE(run_apcs(2));
    EXPECT_EQ(g_apc.ctx, 2u);
}

// The snapshot covers the threads of the whole system, so the owner has to be compared. dwSize
// must be set first, or Thread32First fails.
int process_threads()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId()) n++;
    CloseHandle(snap);
    return n;
}

// Runs as its own process (io_async_first_race): the first asynchronous reads
// of the process race, and exactly one completion thread comes of it.
TEST(IoAsyncFirstRace, OneCompletionThread)
{
    // In a shared process an earlier asynchronous read would already have started the completion
    // thread, and the thread count could not grow by one.
    if (!getenv("WM_IO_FIRST_RACE")) GTEST_SKIP() << "runs as io_async_first_race";
    constexpr int kThreads = 8;
    Opened w = create("e:\\UDATA\\race.bin", 5);
    ASSERT_EQ(write_at(w.handle, std::string(kThreads, 'r'), 0), 0u);
    close(w.handle);
    uint32_t handles[kThreads];
    for (auto& hh : handles) hh = create("e:\\UDATA\\race.bin", 1, kOptNonDir).handle;
    // Counted after the files are opened and before the racing threads start, so the later
    // difference shows only what the reads themselves created.
    int before = process_threads();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            char c = 0;
            X_IO_STATUS_BLOCK iosb = {};
            int64_t off = i;
            ready++;
            // The threads spin here until all of them are ready, so their first reads start as
            // close together as possible.
            while (!go) {
            }
            // The order of the conditions matters: the status and the byte are examined only after
            // the event is set, because before that the delivery may still be writing them.
            if (xk_NtReadFile(handles[i], (uint32_t)(uintptr_t)e, 0, 0, &iosb, (uint32_t)(uintptr_t)&c, 1, &off) ==
                    kPending &&
                WaitForSingleObject(e, 2000) == WAIT_OBJECT_0 && iosb.Status == 0 && c == 'r')
                delivered++;
            CloseHandle(e);
        });
    }
    while (ready < kThreads) {
    }
    go = true;
    // The racing threads must have ended before the second count. If two reads had both started a
    // completion thread, the difference would be 2.
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(delivered, kThreads);
    EXPECT_EQ(process_threads(), before + 1);
    for (uint32_t hh : handles) close(hh);
}

}  // namespace
