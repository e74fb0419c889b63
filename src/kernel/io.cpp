// File services: the title's object paths onto the game and save folders,
// handle records, transfers straight into guest memory, the deferred
// completion of asynchronous reads, information queries and changes, and
// directory enumeration.
//
// The path rules and the wildcard matcher come first and use no host API, so
// they also build natively; the rest is the Windows glue.
#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "kernel/kernel.h"

namespace {

// The roots are written in lower case because they are compared with lowered copies of the path.
// The title's own spelling survives in the tail, which is cut from the unlowered path.
constexpr char kDvdRoot[] = "\\device\\cdrom0";
constexpr size_t kDvdRootLen = sizeof kDvdRoot - 1;
constexpr char kPartitionRoot[] = "\\device\\harddisk0\\partition";
constexpr size_t kPartitionRootLen = sizeof kPartitionRoot - 1;
// Bounds the link substitutions in one hop. A link whose target begins with its own name would
// match again after each replacement and make the path grow without end. After the last pass the
// path goes on as it stands.
constexpr int kLinkPasses = 4;
// A drive-letter path is looked up again under "\??\"; links whose targets are
// drive letters of each other would otherwise recurse for ever.
constexpr int kDriveLetterHops = 4;

// Works byte by byte and keeps the length, so an offset found in the lowered copy is valid in the
// original string. resolve_path_with depends on that when it cuts prefixes. The cast matters
// because tolower on a negative char is undefined.
std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// A string shorter than the prefix compares unequal, so no length test is needed first. Component
// boundaries are not looked at: "\device\cdrom01" passes for the DVD root, and resolve_path_with
// turns it away by testing the next character.
bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Has to run before links are matched, since link names are compared with backslashes, and again
// after each substitution, because link targets are stored as the title gave them.
void to_backslashes(std::string& s)
{
    for (char& c : s)
        if (c == '/') c = '\\';
}

// A component the host would read as something other than a name inside the
// folder: the folder itself or its parent (the host drops trailing dots and
// spaces, so ". ." and "..." count), a drive or stream (':'), or a DOS device.
bool unsafe_component(const std::string& c)
{
    // Leading, doubled and trailing separators give empty pieces: "\a\\b\" splits into "", "a",
    // "", "b" and "". They name nothing, so they pass.
    if (c.empty()) return false;
    if (c.find(':') != std::string::npos) return true;
    if (c.find_first_not_of(". ") == std::string::npos) return true;
    // A DOS device name counts even with an extension or trailing spaces, so the test uses the
    // part before the first dot with its trailing spaces removed. "nul.txt" gives "NUL" and "con
    // .a" gives "CON", and both are refused.
    std::string base = c.substr(0, c.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& ch : base) ch = (char)toupper((unsigned char)ch);
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* d : kDevices)
        if (base == d) return true;
    // The numbered ports are exactly four characters with a digit from 1 to 9. "COM1" and
    // "lpt9.txt" are refused, while "COM0", "COM10" and "COMA" are ordinary names.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

// Splits the tail at backslashes and refuses it if one piece is unsafe: "\save\..\x" gives "",
// "save" and "..", and fails on the third. After a trailing backslash i equals the length, where
// substr yields an empty piece instead of throwing. Forward slashes must already have been
// converted.
bool safe_tail(const std::string& tail)
{
    size_t i = 0;
    for (;;) {
        size_t j = tail.find('\\', i);
        if (unsafe_component(tail.substr(i, j == std::string::npos ? std::string::npos : j - i))) return false;
        if (j == std::string::npos) return true;
        i = j + 1;
    }
}

}  // namespace

bool resolve_path_with(const IoLinkMap& links, const char* game_dir, const char* save_dir, const std::string& in,
                       std::string* xbox_out, std::string* host_out)
{
    std::string p = in;
    for (int hop = 0;; hop++) {
        to_backslashes(p);
        for (int pass = 0; pass < kLinkPasses; pass++) {
            std::string lp = lower(p);
            const IoLinkMap::value_type* best = nullptr;
            for (const auto& kv : links) {
                const std::string& k = kv.first;
                // An empty name would be a prefix of every path.
                if (k.empty() || k.size() > lp.size() || lp.compare(0, k.size(), k) != 0) continue;
                if (lp.size() != k.size() && lp[k.size()] != '\\') continue;
                // The longest match wins, so a link set up below another link takes precedence
                // over it. Two matches cannot tie: prefixes of one path with equal length are the
                // same string, and the map holds each name once.
                if (!best || k.size() > best->first.size()) best = &kv;
            }
            // With no match the path is fully substituted for this hop, and further passes would
            // change nothing.
            if (!best) break;
            // The match was made on the lowered copy, but the cut is made in p, so the rest of the
            // path keeps the title's case.
            p = best->second + p.substr(best->first.size());
            to_backslashes(p);
        }
        if (p.size() < 2 || p[1] != ':') break;
        // Hops 0 to 3 may each add the prefix. A path that is still a drive letter at hop 4 is
        // refused, which ends a cycle such as C: to D: and D: to C:.
        if (hop >= kDriveLetterHops) return false;
        p = "\\??\\" + p;
    }

    std::string lp = lower(p), tail, host;
    if (starts_with(lp, kDvdRoot) && (lp.size() == kDvdRootLen || lp[kDvdRootLen] == '\\')) {
        tail = p.substr(kDvdRootLen);
        host = game_dir + tail;
    } else if (starts_with(lp, kPartitionRoot) && lp.size() > kPartitionRootLen &&
               isdigit((unsigned char)lp[kPartitionRootLen])) {
        // Takes the whole digit run as the partition number. "\Device\Harddisk0\Partition12\a"
        // gives "\Partition12" plus the tail "\a", not partition 1 with a tail of "2\a".
        size_t end = kPartitionRootLen;
        while (end < lp.size() && isdigit((unsigned char)lp[end])) end++;
        tail = p.substr(end);
        host = std::string(save_dir) + "\\Partition" + p.substr(kPartitionRootLen, end - kPartitionRootLen) + tail;
    } else {
        // An empty name, an unknown device or a link that leads nowhere ends here, before any host
        // path has been formed.
        return false;
    }
    // No title path may name anything outside the game or the save folder.
    if (!safe_tail(tail)) return false;
    while (host.size() > 3 && host.back() == '\\') host.pop_back();
    *xbox_out = p;
    *host_out = host;
    return true;
}

// Matches without regard to case, using one backtrack point instead of recursion. With "*.sav" and
// "a.b.sav", the star first gives up "a", the dot matches, "b" fails against "s", and the star is
// stretched until ".sav" lines up at the end. The whole name must match, not a part of it.
bool mask_match(const std::string& mask, const std::string& name)
{
    size_t m = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            // The star starts out matching nothing. Its place and the name position are kept for a
            // later retry; a newer star replaces an older one, because stretching the older one
            // could not help any more.
            star = m++;
            resume = n;
        } else if (m < mask.size() &&
                   (mask[m] == '?' || tolower((unsigned char)mask[m]) == tolower((unsigned char)name[n]))) {
            m++;
            n++;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one more character, and matching starts again just
            // after it. resume grows each time, so the loop must end.
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') m++;
    // With the name used up, only stars may remain in the mask, since they can match nothing. A
    // leftover "?" still needs a character, so "ab?" does not match "ab".
    return m == mask.size();
}

// Uses bare Win32 error numbers because windows.h is not included until further down. Errors
// outside the table, including 0, become kStatusUnsuccessful, so a caller that has already seen a
// failure does not turn it into success.
uint32_t win32_to_status(uint32_t error)
{
    switch (error) {
    case 2: return kStatusNameNotFound;
    case 3: return kStatusPathNotFound;
    case 5: return kStatusAccessDenied;
    case 32: return kStatusSharingViolation;
    case 38: return kStatusEndOfFile;
    case 80:
    case 183: return kStatusNameCollision;
    case 112: return kStatusDiskFull;
    case 145: return kStatusDirectoryNotEmpty;
    case 267: return kStatusNotADirectory;
    default: return kStatusUnsuccessful;
    }
}

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <unordered_map>

#include "debug.h"
#include "log.h"
#include "nv2a/nv2a.h"

// The title fixes' replacement for a DVD file: the host path itself, or a
// patched copy elsewhere.
std::string hle_file_override(const std::string& xbox_path, const std::string& host_path);

namespace {

constexpr uint32_t kDriveDirectory = 0xFFFFFFFD;  // RootDirectory of "\??\" names
// Added to the time of queueing to give an asynchronous read its due time. The value is the same
// for each read, which keeps the queue in due order.
constexpr int64_t kAsyncReadLatencyUs = 2000;
constexpr uint32_t kRawPartitionSize = 0x80000;
// One file may have several handles at once. rename_file opens the new name with write and delete
// access while the record's earlier handle is still open, which fails unless both opens share
// these rights.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

enum : uint32_t {
    kOptDirectoryFile = 0x01,
    kOptSynchronousIoAlert = 0x10,
    kOptSynchronousIoNonAlert = 0x20,
    kOptNonDirectoryFile = 0x40,
    kOptDeleteOnClose = 0x1000,
};

// The order of the values matters: create_file tests for kDispOverwrite or above to catch the
// dispositions that replace content, and its switch sends values above 4 to the default branch.
enum : uint32_t {
    kDispSupersede = 0,
    kDispOpen = 1,
    kDispCreate = 2,
    kDispOpenIf = 3,
    kDispOverwrite = 4,
};

enum : uint32_t {
    kInfoSuperseded = 0,
    kInfoOpened = 1,
    kInfoCreated = 2,
    kInfoOverwritten = 3,
    kInfoExists = 4,
    kInfoDoesNotExist = 5,
};

enum : uint32_t {
    kFileBasicInformation = 4,
    kFileStandardInformation = 5,
    kFileRenameInformation = 10,
    kFileDispositionInformation = 13,
    kFilePositionInformation = 14,
    kFileModeInformation = 16,
    kFileAlignmentInformation = 17,
    kFileAllocationInformation = 19,
    kFileEndOfFileInformation = 20,
    kFileNetworkOpenInformation = 34,
};

enum : uint32_t {
    kFsVolumeInformation = 1,
    kFsSizeInformation = 3,
    kFsDeviceInformation = 4,
    kFsAttributeInformation = 5,
};

constexpr uint32_t kIoctlDiskGetDriveGeometry = 0x70000;
// Size of the fixed part of a directory entry. The name length is its last field, at 0x3C, and the
// name bytes start right after it.
constexpr uint32_t kDirInfoHeader = 0x40;

// Counted separately from XFile so that a completion can finish after the title has closed the
// file. Changes of pending and the matching set or reset of idle are made together under
// g_dio_lock; otherwise a waiter could find the event out of step with the count.
struct AsyncIoState {
    std::atomic<uint32_t> pending{0};
    std::atomic<uint32_t> refs{1};  // the record and each pending completion
    HANDLE idle = nullptr;          // manual reset, set exactly when pending is 0
};

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// caller must not touch the state afterwards.
void aio_release(AsyncIoState* a)
{
    if (a->refs.fetch_sub(1) == 1) {
        CloseHandle(a->idle);
        delete a;
    }
}

// One record for each handle given to the title, shared through FilePtr. A call in progress holds
// its own reference, so closing the handle on another thread cannot pull the host handle from
// under it. key stays fixed for the record's life, while h may change on a rename.
struct XFile {
    uint32_t key = 0;  // the value the title holds
    HANDLE h = INVALID_HANDLE_VALUE;
    // After a rename the record has a new host handle; the first one stays open
    // until the title closes its handle, so the host cannot give its value, which
    // the title still holds, to another object.
    HANDLE first = nullptr;
    std::string xbox_path;
    std::string host_path;
    AsyncIoState* aio = nullptr;
    bool is_dir = false;
    bool is_symlink = false;
    bool on_dvd = false;  // the game folder: read-only
    // The target as it was when the link was opened; a later change to the link table does not
    // alter it.
    std::string link_target;
    HANDLE find = INVALID_HANDLE_VALUE;
    std::string find_mask;
    // True when fd holds an entry that was found but did not fit the title's buffer. The next
    // query returns that entry instead of moving on.
    bool find_pending = false;
    WIN32_FIND_DATAA fd{};
    // Shared by transfers and queries; exclusive while the host handle, the
    // paths, the file position as a whole or the enumeration change.
    SRWLOCK lock = SRWLOCK_INIT;

    // Runs when the last reference goes, which may be after the close if a transfer is still
    // running. Each handle is tested first because add_record may have blanked one that no longer
    // belongs to this record. aio is released, not deleted, since queued completions may still
    // hold it.
    ~XFile()
    {
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (first) CloseHandle(first);
        if (aio) aio_release(aio);
    }
};
using FilePtr = std::shared_ptr<XFile>;

// Keeps a raw pointer, so the caller's FilePtr must outlive the lock. SRW locks cannot be taken
// twice by one thread or upgraded, so code holding one must not call a function that locks the
// same record.
struct SharedLock {
    explicit SharedLock(XFile* f) : f(f) { AcquireSRWLockShared(&f->lock); }
    ~SharedLock() { ReleaseSRWLockShared(&f->lock); }
    XFile* f;
};
struct ExclusiveLock {
    explicit ExclusiveLock(XFile* f) : f(f) { AcquireSRWLockExclusive(&f->lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&f->lock); }
    XFile* f;
};

// g_io_lock guards the two maps only (a leaf, never held across host file calls).
// It is made before main: NtClose and the handle waits ask the file services
// about every handle, also in a process that never ran io_init.
CRITICAL_SECTION g_io_lock;
static struct IoLockInit {
    IoLockInit() { InitializeCriticalSection(&g_io_lock); }
} s_io_lock_init;
std::unordered_map<uint32_t, FilePtr> g_files;
// Keys must be lower case, because resolve_path_with compares them with a lowered path and a key
// with capitals would not match.
IoLinkMap g_symlinks;  // lower-case link name -> target as given

struct IoLock {
    IoLock() { EnterCriticalSection(&g_io_lock); }
    ~IoLock() { LeaveCriticalSection(&g_io_lock); }
};

// The report of a read whose data is already in guest memory. The entry owns its event copy, its
// thread handle and one reference on aio, and dio_thread gives all three back. The status block is
// written later through iosb, so it must still exist then.
struct DeferredIo {
    int64_t due_us;
    X_IO_STATUS_BLOCK* iosb;
    uint32_t status;
    uint32_t info;
    HANDLE event;  // the kernel's own copy of the title's event, closed once set
    uint32_t apc;
    uint32_t ctx;
    HANDLE thread;
    AsyncIoState* aio;
};

struct ApcPacket {
    uint32_t routine;
    uint32_t ctx;
    uint32_t iosb;
};

// Guards g_dio. It and g_dio_wake are set up by dio_start, which has to run before either is used.
CRITICAL_SECTION g_dio_lock;
HANDLE g_dio_wake = nullptr;
std::deque<DeferredIo> g_dio;

uint32_t hv(HANDLE h) { return (uint32_t)(uintptr_t)h; }

uint8_t* guest(uint32_t a) { return (uint8_t*)(uintptr_t)a; }

void put8(void* base, uint32_t off, uint8_t v) { ((uint8_t*)base)[off] = v; }
// These helpers copy bytes instead of casting the pointer, so a field may sit at an unaligned
// address. Offsets are in bytes.
void put32(void* base, uint32_t off, uint32_t v) { memcpy((uint8_t*)base + off, &v, 4); }
void put64(void* base, uint32_t off, uint64_t v) { memcpy((uint8_t*)base + off, &v, 8); }
uint32_t get32(const void* base, uint32_t off)
{
    uint32_t v;
    memcpy(&v, (const uint8_t*)base + off, 4);
    return v;
}
int64_t get64(const void* base, uint32_t off)
{
    int64_t v;
    memcpy(&v, (const uint8_t*)base + off, 8);
    return v;
}
uint64_t ft64(const FILETIME& t) { return (uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime; }

// Information before Status, so a title polling Status sees the final count.
void set_iosb(X_IO_STATUS_BLOCK* b, uint32_t status, uint32_t info)
{
    if (!b) return;
    ((volatile X_IO_STATUS_BLOCK*)b)->Information = info;
    MemoryBarrier();
    ((volatile X_IO_STATUS_BLOCK*)b)->Status = status;
}

// Changes Status and leaves Information as it was, for outcomes that have no count or open result
// to report.
void set_status(X_IO_STATUS_BLOCK* b, uint32_t status)
{
    if (b) ((volatile X_IO_STATUS_BLOCK*)b)->Status = status;
}

// The mask keeps read-only, hidden, system, directory and archive. When none of them is set the
// answer is the normal attribute, so the title does not get 0: 0x2020 becomes 0x20, and 0x2000
// becomes FILE_ATTRIBUTE_NORMAL.
uint32_t filtered_attributes(DWORD a)
{
    uint32_t f = a & 0x37;
    return f ? f : FILE_ATTRIBUTE_NORMAL;
}

// Rounds up to whole 16 KiB units: 0 stays 0, 1 becomes 0x4000, 0x4000 stays, and 0x4001 becomes
// 0x8000. The unit equals the 32 sectors of 512 bytes that the volume query reports, so the two
// must change together.
uint64_t allocation_of(uint64_t size) { return (size + 0x3FFF) & ~(uint64_t)0x3FFF; }

// Copies Length bytes, so the guest buffer needs no terminator. A null string or null buffer gives
// an empty result.
std::string ansi(const X_ANSI_STRING* s)
{
    if (!s || !s->Buffer) return std::string();
    std::string out((const char*)(uintptr_t)s->Buffer, s->Length);
    // The host stops a path at its first NUL.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

// Expects a path that resolve_path has already turned into a device path. A drive-letter name for
// the same file would not be recognised.
bool is_dvd(const std::string& xbox_path) { return starts_with(lower(xbox_path), kDvdRoot); }

// Returns a counted reference, so the record stays valid after the lock is dropped, even if
// another thread closes the handle at once. The result is null for handles that are not file
// records.
FilePtr lookup(uint32_t h)
{
    IoLock l;
    auto it = g_files.find(h);
    return it == g_files.end() ? nullptr : it->second;
}

// Builds the record without publishing it. Callers fill in the remaining fields before add_record,
// so another thread does not find a half-made record in the map.
FilePtr new_record(HANDLE h, const std::string& xbox_path, const std::string& host_path)
{
    auto f = std::make_shared<XFile>();
    f->key = hv(h);
    f->h = h;
    f->xbox_path = xbox_path;
    f->host_path = host_path;
    return f;
}

void add_record(const FilePtr& f)
{
    IoLock l;
    auto it = g_files.find(f->key);
    if (it != g_files.end()) {
        // The old record's host handle was closed behind the kernel's back (its
        // value came round again): it must not close the new object.
        XFile* old = it->second.get();
        // After a rename the reused value may be in first instead of h. Only the field holding
        // that value is blanked; the record still closes its other handle.
        if (hv(old->h) == f->key) old->h = INVALID_HANDLE_VALUE;
        if (hv(old->first) == f->key) old->first = nullptr;
    }
    g_files[f->key] = f;
    // Called under the same lock as ke_handle_retire in io_close_handle, so issues and retirements
    // of one value happen in the order of the map changes.
    ke_handle_issue(f->key);
}

std::string object_name(const X_OBJECT_ATTRIBUTES* oa)
{
    if (!oa) return std::string();
    std::string name = ansi((const X_ANSI_STRING*)(uintptr_t)oa->ObjectName);
    if (oa->RootDirectory == kDriveDirectory) return "\\??\\" + name;
    if (oa->RootDirectory) {
        std::string base;
        if (FilePtr root = lookup(oa->RootDirectory)) {
            // rename_file may replace the root's path at the same moment, so it is copied under
            // the record's lock.
            SharedLock rl(root.get());
            base = root->xbox_path;
        }
        if (!base.empty()) return base + (!name.empty() && name[0] != '\\' ? "\\" : "") + name;
    }
    return name;
}

// Lets create_file tell a missing file from a missing folder.
bool parent_exists(const std::string& host)
{
    size_t slash = host.rfind('\\');
    if (slash == std::string::npos) return false;
    std::string parent = host.substr(0, slash);
    // "C:" alone would mean the current folder of that drive, so the root gets its backslash back:
    // the parent of "C:\a" is tested as "C:\".
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    return GetFileAttributesA(parent.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Converts whole seconds and the remainder separately, because the tick count times 1000000 would
// overflow 64 bits after about ten days at 10 MHz. At that rate 25000003 ticks give 2000000 plus
// 500000 microseconds. g_boot_qpc and g_qpf must be set beforehand.
int64_t now_us()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    int64_t d = c.QuadPart - g_boot_qpc;
    return d / g_qpf * 1000000 + d % g_qpf * 1000000 / g_qpf;
}

// Runs on the thread that the routine was queued to, when that thread waits alertably. It owns the
// packet and frees it once the title's routine has returned.
void CALLBACK apc_trampoline(ULONG_PTR param)
{
    ApcPacket* p = (ApcPacket*)param;
    typedef void(__stdcall * IoCompletionRoutine)(uint32_t ctx, uint32_t iosb, uint32_t reserved);
    ((IoCompletionRoutine)(uintptr_t)p->routine)(p->ctx, p->iosb, 0);
    delete p;
}

// On success the packet belongs to apc_trampoline. On failure it is freed here, the title's
// routine does not run, and the failure is logged.
void queue_completion_routine(HANDLE thread, uint32_t routine, uint32_t ctx, X_IO_STATUS_BLOCK* iosb)
{
    ApcPacket* p = new ApcPacket{routine, ctx, (uint32_t)(uintptr_t)iosb};
    if (!QueueUserAPC(apc_trampoline, thread, (ULONG_PTR)p)) {
        logf("NtReadFile: cannot queue the completion routine (%lu)", GetLastError());
        delete p;
    }
}

// Delivers the results of asynchronous reads. After each wait it starts over and looks at the
// queue again, so waking early or for another entry does no harm.
DWORD WINAPI dio_thread(void*)
{
    for (;;) {
        EnterCriticalSection(&g_dio_lock);
        if (g_dio.empty()) {
            LeaveCriticalSection(&g_dio_lock);
            // The wake event resets itself and stays set until a wait takes it. A read queued
            // between the unlock above and this wait is therefore not missed.
            WaitForSingleObject(g_dio_wake, INFINITE);
            continue;
        }
        // Entries are due in arrival order.
        DeferredIo d = g_dio.front();
        int64_t now = now_us();
        if (now < d.due_us) {
            LeaveCriticalSection(&g_dio_lock);
            // Rounds up to whole milliseconds: 1500 us waits 2 ms. Rounding down would turn the
            // last fraction into a wait of 0 and make the loop spin until the entry is due.
            WaitForSingleObject(g_dio_wake, (DWORD)((d.due_us - now + 999) / 1000));
            continue;
        }
        // Only this thread removes entries, and d is a copy, so the completion can be carried out
        // without holding the lock that readers need.
        g_dio.pop_front();
        LeaveCriticalSection(&g_dio_lock);

        // The status block comes first, then the event, then the routine. A thread woken by the
        // event must already find the final status and count.
        set_iosb(d.iosb, d.status, d.info);
        if (d.event) {
            SetEvent(d.event);
            CloseHandle(d.event);
        }
        if (d.apc) queue_completion_routine(d.thread, d.apc, d.ctx, d.iosb);
        // The handle was needed only to queue the routine; closing it does not affect the thread.
        if (d.thread) CloseHandle(d.thread);
        // Under the lock, so a read queued meanwhile cannot have its reset of
        // `idle` overtaken by this set.
        EnterCriticalSection(&g_dio_lock);
        if (d.aio->pending.fetch_sub(1) == 1) SetEvent(d.aio->idle);
        LeaveCriticalSection(&g_dio_lock);
        // Comes last because it may free the state, whose counter and event were used just above.
        aio_release(d.aio);
    }
}

// Once in the process, also when two first asynchronous reads race.
void dio_start()
{
    static const bool started = [] {
        InitializeCriticalSection(&g_dio_lock);
        g_dio_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE t = g_dio_wake ? CreateThread(nullptr, 0, dio_thread, nullptr, 0, nullptr) : nullptr;
        if (!t) fatal("file I/O completion thread: cannot start (%lu)", GetLastError());
        // The thread runs on without its handle.
        CloseHandle(t);
        return true;
    }();
    (void)started;
}

// Shared end of the probe path and the full path in create_file. The record is complete before
// add_record publishes it, and the title gets its handle value after that. h now belongs to the
// record.
uint32_t finish_open(uint32_t* FileHandle, X_IO_STATUS_BLOCK* IoStatusBlock, HANDLE h, const std::string& name,
                     const std::string& xbox, const std::string& host, bool is_dir, bool dvd, uint32_t Disposition,
                     uint32_t Options, uint32_t info)
{
    FilePtr f = new_record(h, xbox, host);
    f->is_dir = is_dir;
    f->on_dvd = dvd;
    // A file is asynchronous when neither synchronous bit is given: options 0x40 create the state,
    // 0x60 do not. Folders are left without it. NtReadFile and io_wait_object test aio to tell the
    // two kinds apart.
    if (!is_dir && !(Options & (kOptSynchronousIoAlert | kOptSynchronousIoNonAlert))) {
        f->aio = new AsyncIoState;
        // Starts signalled because nothing is pending yet, so a wait on an idle file returns at
        // once. It is manual reset so that it stays set for further waits.
        f->aio->idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        if (!f->aio->idle) fatal("NtCreateFile: cannot create an event (%lu)", GetLastError());
    }
    add_record(f);
    *FileHandle = f->key;
    set_iosb(IoStatusBlock, kStatusSuccess, info);

    std::string ln = lower(name);
    if (!is_dir && ln.size() >= 4 && ln.compare(ln.size() - 4, 4, ".scn") == 0) {
        size_t cut = ln.find_last_of("\\/");
        logf("Scene asset opened: %s", ln.c_str() + (cut == std::string::npos ? 0 : cut + 1));
    }
    LOG_F("NtCreateFile %s disp=%u opt=%x -> %08x (%s)", name.c_str(), Disposition, Options, f->key, host.c_str());
    return kStatusSuccess;
}

// An existing plain file opened as the full path would open it, or an invalid
// handle when the path is missing, a folder, or anything the full path must
// decide (a refusal, the read-only retry).
HANDLE open_existing_file(const std::string& host, bool dvd, uint32_t Options)
{
    // Delete-on-close would act on the probe's own close when the path is a folder.
    if (Options & (kOptDirectoryFile | kOptDeleteOnClose)) return INVALID_HANDLE_VALUE;
    // Delete access is requested at the open because renaming and marking for deletion later act
    // on this same handle's file. Files in the game folder get read access alone.
    DWORD access = dvd ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE | DELETE;
    // Without backup semantics the host refuses to open a folder.
    return CreateFileA(host.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Works in stages: resolve the name, handle the raw partition, try the quick open of an existing
// file, then decide on a refusal, and last open or create. The refusals rest on attributes read
// just before them, so they must stay ahead of the host call that can truncate or create.
uint32_t create_file(uint32_t* FileHandle, const X_OBJECT_ATTRIBUTES* ObjectAttributes, X_IO_STATUS_BLOCK* IoStatusBlock,
                     uint32_t Disposition, uint32_t Options)
{
    std::string name = object_name(ObjectAttributes), xbox, host;
    if (!resolve_path(name, &xbox, &host)) {
        logf("NtCreateFile: unknown device for '%s'", name.c_str());
        set_status(IoStatusBlock, kStatusPathNotFound);
        return kStatusPathNotFound;
    }
    std::string lx = lower(xbox);

    // Matches the bare partition name alone, which stands for the raw disk and is kept in one
    // image file. A path below partition 0 continues as an ordinary folder path.
    if (lx == std::string(kPartitionRoot) + "0") {
        std::string img = std::string(g_save_dir) + "\\Partition0.img";
        HANDLE h = CreateFileA(img.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            set_status(IoStatusBlock, kStatusAccessDenied);
            return kStatusAccessDenied;
        }
        LARGE_INTEGER size;
        // Grows a new or short image to the minimum size and leaves a longer one alone.
        // SetEndOfFile cuts at the file pointer, so the pointer goes to the wanted size first and
        // back to 0 afterwards, where the title's first sequential read begins.
        if (GetFileSizeEx(h, &size) && size.QuadPart < kRawPartitionSize) {
            LARGE_INTEGER end, zero = {};
            end.QuadPart = kRawPartitionSize;
            SetFilePointerEx(h, end, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
            SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
        }
        FilePtr f = new_record(h, xbox, img);
        add_record(f);
        LOG_F("NtCreateFile %s -> raw disk image %s", name.c_str(), img.c_str());
        *FileHandle = f->key;
        set_iosb(IoStatusBlock, kStatusSuccess, kInfoOpened);
        return kStatusSuccess;
    }

    bool dvd = starts_with(lx, kDvdRoot);
    // Only the host path may be replaced. The record keeps the title's own path, so the file still
    // counts as part of the game folder.
    if (dvd) host = hle_file_override(xbox, host);
    // Only these two dispositions leave an existing file's content alone. The others may have to
    // truncate it or refuse, which the probe cannot decide.
    if (Disposition == kDispOpen || Disposition == kDispOpenIf) {
        // Most opens name an existing file: one host lookup instead of two
        // (each costs a folder scan when the title's case differs from the host's).
        HANDLE h = open_existing_file(host, dvd, Options);
        if (h != INVALID_HANDLE_VALUE)
            return finish_open(FileHandle, IoStatusBlock, h, name, xbox, host, false, dvd, Disposition, Options,
                               kInfoOpened);
    }
    DWORD attr = GetFileAttributesA(host.c_str());
    bool exists = attr != INVALID_FILE_ATTRIBUTES;
    bool folder = exists && (attr & FILE_ATTRIBUTE_DIRECTORY);

    // The first matching reason wins, so the order counts. Opening a missing game file reports not
    // found, while open-or-create on the same path passes the first test and is refused as access
    // denied.
    uint32_t refused = kStatusSuccess;
    if (!exists && (Disposition == kDispOpen || Disposition == kDispOverwrite))
        refused = parent_exists(host) ? kStatusNameNotFound : kStatusPathNotFound;
    else if (exists && (Options & kOptNonDirectoryFile) && folder)
        refused = kStatusFileIsADirectory;
    else if (exists && (Options & kOptDirectoryFile) && !folder)
        refused = kStatusNotADirectory;
    else if (exists && Disposition == kDispCreate)
        refused = kStatusNameCollision;
    else if (dvd && (!exists || (Options & kOptDeleteOnClose) ||
                     (!folder && (Disposition == kDispSupersede || Disposition >= kDispOverwrite))))
        refused = kStatusAccessDenied;  // the game folder is read-only: nothing is created, replaced or deleted
    // Tested as a truth value, which relies on kStatusSuccess being zero.
    if (refused) {
        LOG_F("NtCreateFile %s (%s) disp=%u opt=%x -> %08x", name.c_str(), host.c_str(), Disposition, Options, refused);
        set_iosb(IoStatusBlock, refused, exists ? kInfoExists : kInfoDoesNotExist);
        return refused;
    }

    // An existing path decides by itself whether it is a folder. The option counts only when
    // something new is to be created.
    bool is_dir = exists ? folder : (Options & kOptDirectoryFile) != 0;
    HANDLE h;
    uint32_t info;
    if (!is_dir) {
        DWORD creation;
        switch (Disposition) {
        // The host call does not say here whether the file was there before, so the open result
        // comes from the exists flag read earlier.
        case kDispSupersede: creation = CREATE_ALWAYS; info = exists ? kInfoSuperseded : kInfoCreated; break;
        case kDispOpen: creation = OPEN_EXISTING; info = kInfoOpened; break;
        case kDispCreate: creation = CREATE_NEW; info = kInfoCreated; break;
        case kDispOpenIf: creation = OPEN_ALWAYS; info = exists ? kInfoOpened : kInfoCreated; break;
        case kDispOverwrite: creation = TRUNCATE_EXISTING; info = kInfoOverwritten; break;
        // Covers values above kDispOverwrite: the file is emptied if present and created if not.
        default: creation = CREATE_ALWAYS; info = exists ? kInfoOverwritten : kInfoCreated; break;
        }
        DWORD flags = (Options & kOptDeleteOnClose) ? FILE_FLAG_DELETE_ON_CLOSE : 0;
        DWORD access = dvd ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE | DELETE;
        h = CreateFileA(host.c_str(), access, kShareAll, nullptr, creation, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
        // A file marked read-only refuses write access, so it is tried again for reading. Game
        // files were asked for reading the first time and need no retry.
        if (h == INVALID_HANDLE_VALUE && !dvd)
            h = CreateFileA(host.c_str(), GENERIC_READ, kShareAll, nullptr, creation, flags, nullptr);
    } else {
        info = kInfoOpened;
        if (!exists) {
            if (!CreateDirectoryA(host.c_str(), nullptr)) {
                uint32_t st = win32_to_status(GetLastError());
                set_status(IoStatusBlock, st);
                return st;
            }
            info = kInfoCreated;
        }
        // The host opens a folder only with backup semantics.
        h = CreateFileA(host.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        // Taken before logging, since a later host call may overwrite the thread's last error.
        DWORD err = GetLastError();
        uint32_t st = win32_to_status(err);
        logf("NtCreateFile %s -> host open failed (%lu)", host.c_str(), err);
        set_status(IoStatusBlock, st);
        return st;
    }

    return finish_open(FileHandle, IoStatusBlock, h, name, xbox, host, is_dir, dvd, Disposition, Options, info);
}

// Creates the folders along a link target inside the save folder.
void make_link_folders(const std::string& host)
{
    // Goes on only if the path lies below the save folder: the prefix must match without regard to
    // case and be followed by a backslash. A link into the game folder therefore creates nothing.
    size_t n = strlen(g_save_dir);
    if (host.size() <= n + 1 || _strnicmp(host.c_str(), g_save_dir, n) != 0 || host[n] != '\\') return;
    // The host creates one level at a time, so each parent comes first. For "\Partition3\a\b"
    // below the save folder it makes Partition3, then a, and the last call makes b. Levels that
    // exist already fail without effect.
    for (size_t i = n + 1; i < host.size(); i++)
        if (host[i] == '\\') CreateDirectoryA(host.substr(0, i).c_str(), nullptr);
    CreateDirectoryA(host.c_str(), nullptr);
}

// Host reads and writes both answer through here.
uint32_t transfer(XFile* f, bool read, uint32_t buffer, uint32_t length, bool positional, int64_t offset,
                  uint32_t* bytes)
{
    // Shared, so several transfers may run on one file, while a rename or size change waits until
    // none is using the handle.
    SharedLock l(f);
    DWORD n = 0;
    BOOL ok;
    OVERLAPPED o = {};
    // The host takes the offset in two halves: 0x123456789 becomes Offset 0x23456789 and
    // OffsetHigh 1. The structure is passed only for positional transfers; otherwise the host uses
    // and advances the file pointer.
    o.Offset = (DWORD)offset;
    o.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
    if (read)
        ok = ReadFile(f->h, guest(buffer), length, &n, positional ? &o : nullptr);
    else
        ok = WriteFile(f->h, guest(buffer), length, &n, positional ? &o : nullptr);
    // The end of the file shows in two ways. A positional read past the end fails with error 38,
    // and a sequential one succeeds with 0 bytes; both become kStatusEndOfFile. A read of length 0
    // is a success.
    uint32_t st = kStatusSuccess;
    if (!ok) {
        st = win32_to_status(GetLastError());
        n = 0;
    } else if (read && n == 0 && length > 0) {
        st = kStatusEndOfFile;
    }
    *bytes = n;
    return st;
}

// Used when the result is known before the call returns. The status block is filled before the
// event is set, for the same reason as in dio_thread. The current-thread pseudo handle is enough
// here because it is used on the thread it stands for.
void complete_now(X_IO_STATUS_BLOCK* iosb, uint32_t status, uint32_t info, uint32_t event, uint32_t apc, uint32_t ctx)
{
    set_iosb(iosb, status, info);
    if (event) SetEvent((HANDLE)(uintptr_t)event);
    if (apc) queue_completion_routine(GetCurrentThread(), apc, ctx, iosb);
}

// Bytes the title's buffer must hold for a query, or 0 for a class that cannot be queried. Rename
// and disposition can only be set, so they give 0 here. A new class needs a size here and a case
// in xk_NtQueryInformationFile.
size_t info_class_size(uint32_t cls)
{
    switch (cls) {
    case kFileBasicInformation: return 40;
    case kFileStandardInformation: return 24;
    case kFilePositionInformation: return 8;
    case kFileModeInformation:
    case kFileAlignmentInformation: return 4;
    case kFileAllocationInformation:
    case kFileEndOfFileInformation: return 8;
    case kFileNetworkOpenInformation: return 56;
    default: return 0;
    }
}

// Creation, last access, last write and change times; the host keeps no change
// time of its own, so it is the last write.
void put_times(uint8_t* out, uint32_t off, uint64_t created, uint64_t accessed, uint64_t written)
{
    put64(out, off + 0x00, created);
    put64(out, off + 0x08, accessed);
    put64(out, off + 0x10, written);
    put64(out, off + 0x18, written);
}

// Used by the query by handle and the query by name, so both answer with the same layout.
void fill_network_open(uint8_t* out, uint64_t created, uint64_t accessed, uint64_t written, uint64_t size,
                       DWORD attributes)
{
    put_times(out, 0x00, created, accessed, written);
    put64(out, 0x20, allocation_of(size));
    put64(out, 0x28, size);
    put32(out, 0x30, filtered_attributes(attributes));
}

// The input holds the replace flag at byte 0, the root folder handle at 4 and the new name's
// string at 8, 16 bytes in all. These are rearranged into object attributes so that object_name
// treats the new name as it would in an open.
uint32_t rename_file(XFile* f, const uint8_t* in)
{
    X_OBJECT_ATTRIBUTES oa = {get32(in, 4), (uint32_t)(uintptr_t)(in + 8), 0};
    std::string name = object_name(&oa), xbox, host;
    if (!resolve_path(name, &xbox, &host)) return kStatusPathNotFound;
    if (f->is_symlink) return kStatusInvalidParameter;
    // Both ends are tested: nothing may be moved out of the read-only game folder or into it.
    if (f->on_dvd || is_dvd(xbox)) return kStatusAccessDenied;
    // Taken after the name has been resolved. object_name may take the shared lock of the root
    // record, and if that were this same record the thread would block itself.
    ExclusiveLock l(f);
    if (!MoveFileExA(f->host_path.c_str(), host.c_str(), in[0] ? MOVEFILE_REPLACE_EXISTING : 0))
        return win32_to_status(GetLastError());
    // A handle of the new name, with delete access as at the first open so the
    // title can still mark it for deletion, or read access as file creation
    // falls back to when the file refuses writers.
    DWORD flags = f->is_dir ? FILE_FLAG_BACKUP_SEMANTICS : 0;
    HANDLE h = CreateFileA(host.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        h = CreateFileA(host.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Nothing the record could use: the rename fails and takes nothing back.
        uint32_t st = win32_to_status(GetLastError());
        // Moves the file back to its old name, so the record, which has not been changed yet,
        // still describes it.
        MoveFileExA(host.c_str(), f->host_path.c_str(), 0);
        logf("rename %s -> %s: cannot open the new name (%08x)", f->host_path.c_str(), host.c_str(), st);
        return st;
    }
    LOG_F("rename %s -> %s", f->host_path.c_str(), host.c_str());
    // The first handle stays open until the title closes its own (see XFile).
    if (!f->first)
        f->first = f->h;
    else
        CloseHandle(f->h);
    // key is not touched, so the title's handle value still finds this record.
    f->h = h;
    f->host_path = host;
    f->xbox_path = xbox;
    return kStatusSuccess;
}

// Sets the end of the file. An allocation request can only grow it: with 100 bytes present, 50 or
// 100 changes nothing and 200 extends it. An end-of-file request works both ways.
uint32_t set_size(XFile* f, uint32_t cls, int64_t size)
{
    ExclusiveLock l(f);
    LARGE_INTEGER cur, now, target, zero = {};
    if (!GetFileSizeEx(f->h, &now)) return win32_to_status(GetLastError());
    if (cls == kFileAllocationInformation && size <= now.QuadPart) return kStatusSuccess;
    // The size is set by way of the file pointer, so the title's position is saved here and put
    // back below. The exclusive lock keeps sequential transfers from using the moved pointer.
    SetFilePointerEx(f->h, zero, &cur, FILE_CURRENT);
    target.QuadPart = size;
    BOOL ok = SetFilePointerEx(f->h, target, nullptr, FILE_BEGIN) && SetEndOfFile(f->h);
    // Read before the pointer is restored, because that call could replace the error.
    DWORD err = GetLastError();
    SetFilePointerEx(f->h, cur, nullptr, FILE_BEGIN);
    return ok ? kStatusSuccess : win32_to_status(err);
}

}  // namespace

// The lock covers the link table while it is searched. The work below it is on strings alone, so
// no host file call is made with the lock held.
bool resolve_path(const std::string& in, std::string* xbox_out, std::string* host_out)
{
    IoLock l;
    return resolve_path_with(g_symlinks, g_game_dir, g_save_dir, in, xbox_out, host_out);
}

// Repeated calls do nothing. Parents are created before children, because the host makes one level
// per call and Partition1 must exist before its three subfolders.
void io_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    g_symlinks["\\??\\d:"] = "\\Device\\CdRom0";
    g_symlinks["\\??\\c:"] = "\\Device\\Harddisk0\\Partition2";
    g_symlinks["\\??\\e:"] = "\\Device\\Harddisk0\\Partition1";
    CreateDirectoryA(g_save_dir, nullptr);
    char path[600];
    for (int i = 1; i <= 7; i++) {
        snprintf(path, sizeof path, "%s\\Partition%d", g_save_dir, i);
        CreateDirectoryA(path, nullptr);
    }
    for (const char* sub : {"CACHE", "TDATA", "UDATA"}) {
        snprintf(path, sizeof path, "%s\\Partition1\\%s", g_save_dir, sub);
        CreateDirectoryA(path, nullptr);
    }
}

// Returns false for a handle with no file record and leaves such a handle untouched. Otherwise the
// record leaves the map at once, so later calls with this value no longer find it.
bool io_close_handle(uint32_t h)
{
    FilePtr f;
    {
        IoLock l;
        auto it = g_files.find(h);
        if (it == g_files.end()) return false;
        // Moved out so that erasing the entry does not destroy the record here. Its host handles
        // can then close after the lock has been released.
        f = std::move(it->second);
        g_files.erase(it);
        // Before the host handles close, so the value is never issued and closed at once.
        ke_handle_retire(h);
    }
    LOG_F("close %08x %s", h, f->xbox_path.c_str());
    // The host handles close here, or when a transfer still running on the
    // record ends.
    f.reset();
    return true;
}

// Gives the event that stands for the file in a wait, set while no read is pending. Null means an
// unknown handle or a file without asynchronous state. The event still belongs to the record, so
// the caller must not close it.
void* io_wait_object(uint32_t h)
{
    FilePtr f = lookup(h);
    return f && f->aio ? f->aio->idle : nullptr;
}

extern "C" uint32_t __stdcall xk_NtCreateFile(uint32_t* FileHandle, uint32_t DesiredAccess,
                                              const X_OBJECT_ATTRIBUTES* ObjectAttributes,
                                              X_IO_STATUS_BLOCK* IoStatusBlock, const int64_t* AllocationSize,
                                              uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                                              uint32_t CreateOptions)
{
    return create_file(FileHandle, ObjectAttributes, IoStatusBlock, CreateDisposition, CreateOptions);
}

// An open is a create with the disposition fixed to kDispOpen, so a missing path is reported and
// not created.
extern "C" uint32_t __stdcall xk_NtOpenFile(uint32_t* FileHandle, uint32_t DesiredAccess,
                                            const X_OBJECT_ATTRIBUTES* ObjectAttributes,
                                            X_IO_STATUS_BLOCK* IoStatusBlock, uint32_t ShareAccess,
                                            uint32_t OpenOptions)
{
    return create_file(FileHandle, ObjectAttributes, IoStatusBlock, kDispOpen, OpenOptions);
}

// A later call with the same link name replaces the target. The link is stored even when its
// target cannot be resolved; only the creation of folders is skipped then.
extern "C" uint32_t __stdcall xk_IoCreateSymbolicLink(const X_ANSI_STRING* SymbolicLinkName,
                                                      const X_ANSI_STRING* DeviceName)
{
    std::string link = lower(ansi(SymbolicLinkName)), target = ansi(DeviceName);
    logf("IoCreateSymbolicLink %s -> %s", link.c_str(), target.c_str());
    {
        IoLock l;
        g_symlinks[link] = target;
    }
    // Done after the lock is released, since make_link_folders calls the host's file system.
    std::string xbox, host;
    if (resolve_path(target, &xbox, &host)) make_link_folders(host);
    return kStatusSuccess;
}

// Removes the table entry alone. Folders stay, and so do records opened through the link, which
// hold their own resolved paths.
extern "C" uint32_t __stdcall xk_IoDeleteSymbolicLink(const X_ANSI_STRING* SymbolicLinkName)
{
    std::string link = lower(ansi(SymbolicLinkName));
    logf("IoDeleteSymbolicLink %s", link.c_str());
    IoLock l;
    return g_symlinks.erase(link) ? kStatusSuccess : kStatusNameNotFound;
}

// Looks the name up as it stands, apart from case: it must equal a link name exactly, and no
// further links are followed.
extern "C" uint32_t __stdcall xk_NtOpenSymbolicLinkObject(uint32_t* LinkHandle,
                                                          const X_OBJECT_ATTRIBUTES* ObjectAttributes)
{
    std::string name = lower(object_name(ObjectAttributes)), target;
    bool found;
    {
        IoLock l;
        auto it = g_symlinks.find(name);
        found = it != g_symlinks.end();
        if (found) target = it->second;
    }
    if (!found) {
        logf("NtOpenSymbolicLinkObject %s -> not found", name.c_str());
        return kStatusNameNotFound;
    }
    // The event's purpose is to give the link a host handle value of its own, so the record can be
    // stored and closed like that of a file.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!e) return kStatusInsufficientResources;
    FilePtr f = new_record(e, name, std::string());
    f->is_symlink = true;
    f->link_target = target;
    add_record(f);
    *LinkHandle = f->key;
    return kStatusSuccess;
}

// The needed length is reported even when the buffer is too small, so the title can try again with
// a larger one. Length gets the byte count, and no terminator is added.
extern "C" uint32_t __stdcall xk_NtQuerySymbolicLinkObject(uint32_t LinkHandle, X_ANSI_STRING* LinkTarget,
                                                           uint32_t* ReturnedLength)
{
    FilePtr f = lookup(LinkHandle);
    if (!f || !f->is_symlink) return kStatusInvalidHandle;
    uint32_t len = (uint32_t)f->link_target.size();
    if (ReturnedLength) *ReturnedLength = len;
    if (LinkTarget->MaximumLength < len) return kStatusBufferTooSmall;
    memcpy(guest(LinkTarget->Buffer), f->link_target.data(), len);
    LinkTarget->Length = (uint16_t)len;
    return kStatusSuccess;
}

extern "C" uint32_t __stdcall xk_IoCreateDevice(uint32_t DriverObject, uint32_t DeviceExtensionSize,
                                                const X_ANSI_STRING* DeviceName, uint32_t DeviceType,
                                                uint32_t Exclusive, uint32_t* DeviceObject)
{
    // One zeroed block holds 256 bytes for the device object and the extension behind it. The test
    // keeps the sum from wrapping in 32 bits: 0xFFFFFF00 plus 256 would come out as 0 and yield a
    // block far too small.
    uint8_t* d = DeviceExtensionSize <= 0xFFFFFFFFu - 256 ? (uint8_t*)calloc(1, (size_t)DeviceExtensionSize + 256)
                                                          : nullptr;
    if (!d) {
        logf("IoCreateDevice(type %x, ext %x) -> out of memory", DeviceType, DeviceExtensionSize);
        return kStatusInsufficientResources;
    }
    // The extension starts right behind the 256 bytes, and the title finds it through this
    // pointer.
    put32(d, 0x18, (uint32_t)(uintptr_t)(d + 256));
    *DeviceObject = (uint32_t)(uintptr_t)d;
    logf("IoCreateDevice(type %x, ext %x) -> %p", DeviceType, DeviceExtensionSize, (void*)d);
    return kStatusSuccess;
}

// Reads the data before returning in either case. For an asynchronous file with an explicit offset
// only the report is put off: the title gets kStatusPending, and dio_thread delivers the status,
// event and routine later. Other reads complete at once through complete_now.
extern "C" uint32_t __stdcall xk_NtReadFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                            uint32_t ApcContext, X_IO_STATUS_BLOCK* IoStatusBlock, uint32_t Buffer,
                                            uint32_t Length, const int64_t* ByteOffset)
{
    FilePtr f = lookup(FileHandle);
    if (!f) {
        LOG_F("NtReadFile %08x: not a file handle", FileHandle);
        return kStatusInvalidHandle;
    }
    // A null pointer or a negative offset means the current file position.
    bool positional = ByteOffset && *ByteOffset >= 0;
    int64_t offset = positional ? *ByteOffset : -1;
    bool deferred = f->aio && positional;
    // A deferred completion sets a copy: the title may close its event before
    // then, and the host may give the value to another object.
    HANDLE event_copy = nullptr;
    if (deferred && Event &&
        !DuplicateHandle(GetCurrentProcess(), (HANDLE)(uintptr_t)Event, GetCurrentProcess(), &event_copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        LOG_F("NtReadFile %08x: event %08x is not a handle", FileHandle, Event);
        return kStatusInvalidHandle;
    }
    // Announced before the host fills the buffer. The flag is true here, where guest memory is
    // written, and false in xk_NtWriteFile, where it is read.
    nv2a_host_cpu_access(Buffer, Length, true);
    uint32_t bytes;
    uint32_t st = transfer(f.get(), true, Buffer, Length, positional, offset, &bytes);

    // Debug aid, read from the environment once: a decimal byte offset. A read at exactly that
    // offset logs its arguments and the guest stack; an unset or empty variable turns it off.
    static const char* const read_stack = [] {
        const char* v = getenv("XB_READ_STACK");
        return v && *v ? v : nullptr;
    }();
    if (read_stack && ByteOffset && *ByteOffset == _atoi64(read_stack)) {
        logf("NtReadFile at %lld: event %08x apc %08x ctx %08x", (long long)*ByteOffset, Event, ApcRoutine,
             ApcContext);
        debug_log_guest_stack((uint32_t)(uintptr_t)__builtin_frame_address(0), 12);
    }

    if (!deferred) {
        LOG_F("NtReadFile %08x off=%lld len=%x -> %x st=%08x%s", FileHandle, (long long)offset, Length, bytes, st, "");
        complete_now(IoStatusBlock, st, bytes, Event, ApcRoutine, ApcContext);
        return st;
    }

    // The event and the pending status must be set before the entry is queued. Afterwards they
    // could overwrite a completion that dio_thread has already delivered.
    if (Event) ResetEvent((HANDLE)(uintptr_t)Event);
    set_iosb(IoStatusBlock, kStatusPending, 0);
    dio_start();
    HANDLE thread = nullptr;
    // The current-thread pseudo handle would mean the completion thread when used there, so a real
    // handle is made. If that fails the routine is dropped from the entry, while status and event
    // are still delivered.
    if (ApcRoutine &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        thread = nullptr;
    AsyncIoState* aio = f->aio;
    // Counted before the entry becomes visible, so the state outlives a completion that runs after
    // the title has closed the file.
    aio->refs.fetch_add(1);
    EnterCriticalSection(&g_dio_lock);
    // The first pending read clears the event; further ones find it cleared already. For two
    // overlapping reads pending goes 1, 2, 1, 0, and the event is set again at the 0.
    if (aio->pending.fetch_add(1) == 0) ResetEvent(aio->idle);
    // The time is taken under the lock, so entries are appended in due order and dio_thread needs
    // to look at the front alone. The entry takes over the event copy, the thread handle and the
    // reference.
    g_dio.push_back({now_us() + kAsyncReadLatencyUs, IoStatusBlock, st, bytes, event_copy, thread ? ApcRoutine : 0,
                     ApcContext, thread, aio});
    LeaveCriticalSection(&g_dio_lock);
    SetEvent(g_dio_wake);
    LOG_F("NtReadFile %08x off=%lld len=%x -> %x st=%08x%s", FileHandle, (long long)offset, Length, bytes, st,
          " (async)");
    // Returned whatever the transfer gave; an end of file or an error reaches the title through
    // the status block.
    return kStatusPending;
}

// Completes before it returns, also on a file opened as asynchronous. A refused write to the game
// folder still fills the status block and sets the event, with a count of 0.
extern "C" uint32_t __stdcall xk_NtWriteFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                             uint32_t ApcContext, X_IO_STATUS_BLOCK* IoStatusBlock, uint32_t Buffer,
                                             uint32_t Length, const int64_t* ByteOffset)
{
    FilePtr f = lookup(FileHandle);
    if (!f) {
        LOG_F("NtWriteFile %08x: not a file handle", FileHandle);
        return kStatusInvalidHandle;
    }
    bool positional = ByteOffset && *ByteOffset >= 0;
    uint32_t bytes = 0, st;
    if (f->on_dvd) {
        st = kStatusAccessDenied;
    } else {
        nv2a_host_cpu_access(Buffer, Length, false);
        st = transfer(f.get(), false, Buffer, Length, positional, positional ? *ByteOffset : 0, &bytes);
    }
    LOG_F("NtWriteFile %08x len=%x -> %x st=%08x", FileHandle, Length, bytes, st);
    complete_now(IoStatusBlock, st, bytes, Event, ApcRoutine, ApcContext);
    return st;
}

// Asks the host by name and creates no record, so the title has nothing to close afterwards.
extern "C" uint32_t __stdcall xk_NtQueryFullAttributesFile(const X_OBJECT_ATTRIBUTES* ObjectAttributes,
                                                           uint8_t* FileInformation)
{
    std::string name = object_name(ObjectAttributes), xbox, host;
    if (!resolve_path(name, &xbox, &host)) return kStatusPathNotFound;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(host.c_str(), GetFileExInfoStandard, &a)) {
        DWORD err = GetLastError();
        LOG_F("NtQueryFullAttributesFile %s -> not found", name.c_str());
        return win32_to_status(err);
    }
    fill_network_open(FileInformation, ft64(a.ftCreationTime), ft64(a.ftLastAccessTime), ft64(a.ftLastWriteTime),
                      (uint64_t)a.nFileSizeHigh << 32 | a.nFileSizeLow, a.dwFileAttributes);
    LOG_F("NtQueryFullAttributesFile %s -> ok", name.c_str());
    return kStatusSuccess;
}

extern "C" uint32_t __stdcall xk_NtQueryInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* IoStatusBlock,
                                                        uint8_t* FileInformation, uint32_t Length,
                                                        uint32_t FileInformationClass)
{
    FilePtr f = lookup(FileHandle);
    if (!f) return kStatusInvalidHandle;
    size_t need = info_class_size(FileInformationClass);
    if (!need) {
        logf("NtQueryInformationFile: unhandled class %u", FileInformationClass);
        set_status(IoStatusBlock, kStatusInvalidParameter);
        return kStatusInvalidParameter;
    }
    if (Length < need) {
        set_iosb(IoStatusBlock, kStatusInfoLengthMismatch, 0);
        return kStatusInfoLengthMismatch;
    }
    // The basic and standard classes, not the all-in-one query: under Wine that
    // one also works out the file's name, which costs a millisecond in a big folder.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    LARGE_INTEGER pos = {}, zero = {};
    BOOL ok;
    {
        SharedLock l(f.get());
        ok = GetFileInformationByHandleEx(f->h, FileBasicInfo, &basic, sizeof basic) &&
             GetFileInformationByHandleEx(f->h, FileStandardInfo, &standard, sizeof standard);
        // Moving by zero from the current position changes nothing and returns where the pointer
        // stands.
        if (ok && FileInformationClass == kFilePositionInformation) ok = SetFilePointerEx(f->h, zero, &pos, FILE_CURRENT);
    }
    if (!ok) {
        uint32_t st = win32_to_status(GetLastError());
        set_iosb(IoStatusBlock, st, 0);
        return st;
    }
    uint64_t size = (uint64_t)standard.EndOfFile.QuadPart;
    uint64_t created = basic.CreationTime.QuadPart, accessed = basic.LastAccessTime.QuadPart;
    uint64_t written = basic.LastWriteTime.QuadPart;
    uint8_t* out = FileInformation;
    switch (FileInformationClass) {
    case kFileBasicInformation:
        put_times(out, 0x00, created, accessed, written);
        put32(out, 0x20, basic.FileAttributes);
        break;
    case kFileStandardInformation:
        put64(out, 0x00, allocation_of(size));
        put64(out, 0x08, size);
        // The fixed fields after the two sizes: one link, not pending deletion, and then the
        // folder flag.
        put32(out, 0x10, 1);
        put8(out, 0x14, 0);
        put8(out, 0x15, (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0);
        break;
    case kFilePositionInformation: put64(out, 0, (uint64_t)pos.QuadPart); break;
    case kFileModeInformation: put32(out, 0, 0x20); break;
    case kFileAlignmentInformation: put32(out, 0, 0); break;
    case kFileAllocationInformation:
    case kFileEndOfFileInformation: put64(out, 0, size); break;
    case kFileNetworkOpenInformation:
        fill_network_open(out, created, accessed, written, size, basic.FileAttributes);
        break;
    }
    set_iosb(IoStatusBlock, kStatusSuccess, (uint32_t)need);
    return kStatusSuccess;
}

extern "C" uint32_t __stdcall xk_NtSetInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* IoStatusBlock,
                                                      const uint8_t* FileInformation, uint32_t Length,
                                                      uint32_t FileInformationClass)
{
    uint32_t st;
    size_t need;
    // Smallest input for each class, with 0 for classes that cannot be set. The basic class needs
    // four 8-byte times and a 4-byte attribute field, which makes 0x24.
    switch (FileInformationClass) {
    case kFileBasicInformation: need = 0x24; break;
    case kFileRenameInformation: need = 16; break;
    case kFileDispositionInformation: need = 1; break;
    case kFilePositionInformation:
    case kFileAllocationInformation:
    case kFileEndOfFileInformation: need = 8; break;
    default: need = 0; break;
    }
    FilePtr f = lookup(FileHandle);
    if (!need) {
        logf("NtSetInformationFile: unhandled class %u", FileInformationClass);
        st = kStatusInvalidParameter;
    } else if (!f) {
        st = kStatusInvalidHandle;
    } else if (Length < need) {
        st = kStatusInfoLengthMismatch;
    } else if (f->on_dvd && FileInformationClass != kFilePositionInformation) {
        st = kStatusAccessDenied;  // times, attributes, name, deletion and size of the game folder stay
    } else {
        const uint8_t* in = FileInformation;
        switch (FileInformationClass) {
        case kFileBasicInformation: {
            FILE_BASIC_INFO b;
            // The host takes a zero time or zero attributes as "leave unchanged", so the title's
            // values can be passed on as they are.
            b.CreationTime.QuadPart = get64(in, 0x00);
            b.LastAccessTime.QuadPart = get64(in, 0x08);
            b.LastWriteTime.QuadPart = get64(in, 0x10);
            b.ChangeTime.QuadPart = get64(in, 0x18);
            b.FileAttributes = get32(in, 0x20);
            SharedLock l(f.get());
            SetFileInformationByHandle(f->h, FileBasicInfo, &b, sizeof b);
            st = kStatusSuccess;
            break;
        }
        case kFileRenameInformation: st = rename_file(f.get(), in); break;
        case kFileDispositionInformation: {
            // Marks the file for deletion or clears the mark; the host removes it when its handles
            // close. This needs the delete access requested at the open.
            FILE_DISPOSITION_INFO d = {in[0] != 0};
            SharedLock l(f.get());
            st = SetFileInformationByHandle(f->h, FileDispositionInfo, &d, sizeof d) ? kStatusSuccess
                                                                                     : win32_to_status(GetLastError());
            break;
        }
        case kFilePositionInformation: {
            LARGE_INTEGER p;
            p.QuadPart = get64(in, 0);
            SharedLock l(f.get());
            // A negative position, for example, is refused by the host and reported as an invalid
            // parameter.
            st = SetFilePointerEx(f->h, p, nullptr, FILE_BEGIN) ? kStatusSuccess : kStatusInvalidParameter;
            break;
        }
        // Only the allocation and end-of-file classes get here, since classes without a size were
        // refused above.
        default: st = set_size(f.get(), FileInformationClass, get64(in, 0)); break;
        }
    }
    set_iosb(IoStatusBlock, st, 0);
    return st;
}

// Returns one matching entry per call and keeps its place in the record between calls. The
// exclusive lock stops two callers from advancing the same enumeration together.
extern "C" uint32_t __stdcall xk_NtQueryDirectoryFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                                      uint32_t ApcContext, X_IO_STATUS_BLOCK* IoStatusBlock,
                                                      uint8_t* FileInformation, uint32_t Length,
                                                      uint32_t FileInformationClass, const X_ANSI_STRING* FileMask,
                                                      uint32_t RestartScan)
{
    FilePtr f = lookup(FileHandle);
    if (!f || !f->is_dir) return kStatusInvalidHandle;
    ExclusiveLock l(f.get());
    if (FileMask && FileMask->Length)
        f->find_mask = ansi(FileMask);
    else if (f->find == INVALID_HANDLE_VALUE && f->find_mask.empty())
        f->find_mask.assign(1, '*');
    // Only the low byte of the flag counts. A restart drops the host enumeration and any entry
    // held back, but keeps the mask unless this call brought a new one.
    if ((RestartScan & 0xFF) && f->find != INVALID_HANDLE_VALUE) {
        FindClose(f->find);
        f->find = INVALID_HANDLE_VALUE;
        f->find_pending = false;
    }
    // Noted before the loop opens an enumeration, because the final status depends on whether this
    // call began one.
    bool fresh = f->find == INVALID_HANDLE_VALUE;
    for (;;) {
        if (f->find == INVALID_HANDLE_VALUE) {
            // The host lists the whole folder and mask_match does the filtering, so the title's
            // wildcards follow its rules and not the host's.
            f->find = FindFirstFileA((f->host_path + "\\*").c_str(), &f->fd);
            if (f->find == INVALID_HANDLE_VALUE) break;
            f->find_pending = true;
        } else if (!f->find_pending) {
            if (!FindNextFileA(f->find, &f->fd)) break;
            f->find_pending = true;
        }
        f->find_pending = false;
        const char* name = f->fd.cFileName;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        if (!mask_match(f->find_mask, name)) continue;
        uint32_t len = (uint32_t)strlen(name);
        // A name of 5 characters needs 0x45 bytes. If the buffer is smaller the entry is held
        // back, so the next call returns it and no file is skipped.
        if (Length < kDirInfoHeader + len) {
            f->find_pending = true;
            return kStatusBufferOverflow;
        }
        const WIN32_FIND_DATAA& d = f->fd;
        uint64_t size = (uint64_t)d.nFileSizeHigh << 32 | d.nFileSizeLow;
        uint8_t* out = FileInformation;
        put32(out, 0x00, 0);
        put32(out, 0x04, 0);
        put_times(out, 0x08, ft64(d.ftCreationTime), ft64(d.ftLastAccessTime), ft64(d.ftLastWriteTime));
        put64(out, 0x28, size);
        put64(out, 0x30, allocation_of(size));
        put32(out, 0x38, filtered_attributes(d.dwFileAttributes));
        // The name is stored without a terminator, so the title depends on this length.
        put32(out, 0x3C, len);
        memcpy(out + kDirInfoHeader, name, len);
        set_iosb(IoStatusBlock, kStatusSuccess, kDirInfoHeader + len);
        LOG_F("NtQueryDirectoryFile %s [%s] -> %s", f->xbox_path.c_str(), f->find_mask.c_str(), name);
        if (Event) SetEvent((HANDLE)(uintptr_t)Event);
        return kStatusSuccess;
    }
    // A scan that began in this call and found nothing reports that no file matches; one that had
    // begun earlier reports that there are no more.
    uint32_t st = fresh ? kStatusNoSuchFile : kStatusNoMoreFiles;
    set_iosb(IoStatusBlock, st, 0);
    return st;
}

extern "C" uint32_t __stdcall xk_NtQueryVolumeInformationFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* IoStatusBlock,
                                                              uint8_t* FsInformation, uint32_t Length,
                                                              uint32_t FsInformationClass)
{
    uint8_t* out = FsInformation;
    uint32_t info;
    uint32_t need;
    switch (FsInformationClass) {
    case kFsVolumeInformation: need = 0; break;
    case kFsSizeInformation: need = 24; break;
    case kFsDeviceInformation: need = 8; break;
    case kFsAttributeInformation: need = 12; break;  // the name follows only when there is room for it
    default: logf("NtQueryVolumeInformationFile: class %u", FsInformationClass); return kStatusInvalidParameter;
    }
    if (Length < need) {
        set_iosb(IoStatusBlock, kStatusInfoLengthMismatch, 0);
        return kStatusInfoLengthMismatch;
    }
    switch (FsInformationClass) {
    case kFsVolumeInformation:
        // This class takes a buffer of any length and zeroes at most 24 bytes of it.
        info = Length < 24 ? Length : 24;
        memset(out, 0, info);
        break;
    case kFsSizeInformation:
        // Fixed figures, independent of the host disk: 0x80000 units in total and 0x40000 free,
        // each of 32 sectors of 512 bytes. That makes 8 GiB with 4 GiB free, in the same 16 KiB
        // units as allocation_of.
        put64(out, 0x00, 0x80000);
        put64(out, 0x08, 0x40000);
        put32(out, 0x10, 32);
        put32(out, 0x14, 512);
        info = 24;
        break;
    case kFsDeviceInformation:
        put32(out, 0x00, 7);
        put32(out, 0x04, 0);
        info = 8;
        break;
    default:
        put32(out, 0x00, 0);
        put32(out, 0x04, 255);
        put32(out, 0x08, 4);
        if (Length >= 16) memcpy(out + 0x0C, "FATX", 4);
        info = 16;
        break;
    }
    set_iosb(IoStatusBlock, kStatusSuccess, info);
    return kStatusSuccess;
}

extern "C" uint32_t __stdcall xk_NtFlushBuffersFile(uint32_t FileHandle, X_IO_STATUS_BLOCK* IoStatusBlock)
{
    FilePtr f = lookup(FileHandle);
    if (!f) return kStatusInvalidHandle;
    {
        // Keeps a rename from replacing the host handle during the flush.
        SharedLock l(f.get());
        FlushFileBuffers(f->h);
    }
    set_status(IoStatusBlock, kStatusSuccess);
    return kStatusSuccess;
}

// Deletes by name, without a record. A folder must be empty, or the host's error 145 comes back as
// kStatusDirectoryNotEmpty.
extern "C" uint32_t __stdcall xk_NtDeleteFile(const X_OBJECT_ATTRIBUTES* ObjectAttributes)
{
    std::string name = object_name(ObjectAttributes), xbox, host;
    if (!resolve_path(name, &xbox, &host)) return kStatusPathNotFound;
    if (is_dvd(xbox)) {
        LOG_F("NtDeleteFile %s -> 0 (read-only)", host.c_str());
        return kStatusAccessDenied;
    }
    DWORD attr = GetFileAttributesA(host.c_str());
    // A missing path takes the file branch, where the host's own error tells a missing name from a
    // missing folder.
    BOOL ok = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(host.c_str())
                                                                                    : DeleteFileA(host.c_str());
    DWORD err = GetLastError();
    LOG_F("NtDeleteFile %s -> %d", host.c_str(), ok ? 1 : 0);
    return ok ? kStatusSuccess : win32_to_status(err);
}

extern "C" uint32_t __stdcall xk_NtFsControlFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                                 uint32_t ApcContext, X_IO_STATUS_BLOCK* IoStatusBlock,
                                                 uint32_t FsControlCode, uint32_t InputBuffer,
                                                 uint32_t InputBufferLength, uint32_t OutputBuffer,
                                                 uint32_t OutputBufferLength)
{
    logf("NtFsControlFile(%08x, code %08x)", FileHandle, FsControlCode);
    set_iosb(IoStatusBlock, kStatusSuccess, 0);
    return kStatusSuccess;
}

extern "C" uint32_t __stdcall xk_NtDeviceIoControlFile(uint32_t FileHandle, uint32_t Event, uint32_t ApcRoutine,
                                                       uint32_t ApcContext, X_IO_STATUS_BLOCK* IoStatusBlock,
                                                       uint32_t IoControlCode, uint32_t InputBuffer,
                                                       uint32_t InputBufferLength, uint8_t* OutputBuffer,
                                                       uint32_t OutputBufferLength)
{
    logf("NtDeviceIoControlFile(%08x, code %08x, in %u, out %u)", FileHandle, IoControlCode, InputBufferLength,
         OutputBufferLength);
    uint32_t info = 0;
    // A fixed disk geometry of 4096 cylinders, 255 tracks, 63 sectors and 512 bytes per sector,
    // about 33.7 GB. It fills 24 bytes, so a smaller buffer takes the other branch.
    if (IoControlCode == kIoctlDiskGetDriveGeometry && OutputBufferLength >= 24) {
        put64(OutputBuffer, 0x00, 4096);
        put32(OutputBuffer, 0x08, 12);
        put32(OutputBuffer, 0x0C, 255);
        put32(OutputBuffer, 0x10, 63);
        put32(OutputBuffer, 0x14, 512);
        info = 24;
    } else if (OutputBuffer && OutputBufferLength) {
        // For other codes the output is cleared, so the title reads zeros and not old memory,
        // while Information stays 0.
        memset(OutputBuffer, 0, OutputBufferLength);
    }
    set_iosb(IoStatusBlock, kStatusSuccess, info);
    return kStatusSuccess;
}

#endif
