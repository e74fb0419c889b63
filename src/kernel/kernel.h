// Xbox kernel: the shared types and what the rest of the runtime sees of it.
//
// The export routines (xk_NAME) are declared only by the generated table: the
// files that implement them use their own parameter types. Declare a typed
// prototype where one is called, never here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Guest structures at the console's layout, read and written in place.
struct X_LIST_ENTRY {
    uint32_t Flink;
    uint32_t Blink;
};

struct X_DISPATCHER_HEADER {
    uint8_t Type;
    uint8_t Absolute;
    uint8_t Size;  // in 32-bit words
    uint8_t Inserted;
    int32_t SignalState;
    X_LIST_ENTRY WaitListHead;
};
static_assert(sizeof(X_DISPATCHER_HEADER) == 16);

struct X_ANSI_STRING {
    uint16_t Length;  // bytes in use
    uint16_t MaximumLength;
    uint32_t Buffer;  // guest address of the characters
};
static_assert(sizeof(X_ANSI_STRING) == 8);

struct X_OBJECT_ATTRIBUTES {
    uint32_t RootDirectory;
    uint32_t ObjectName;  // guest address of an X_ANSI_STRING
    uint32_t Attributes;
};
static_assert(sizeof(X_OBJECT_ATTRIBUTES) == 12);

struct X_IO_STATUS_BLOCK {
    uint32_t Status;
    uint32_t Information;
};
static_assert(sizeof(X_IO_STATUS_BLOCK) == 8);

// The console kernel's status codes, as the exports return them.
enum : uint32_t {
    kStatusSuccess = 0,
    kStatusUserApc = 0xC0,
    kStatusTimeout = 0x102,
    kStatusPending = 0x103,
    kStatusObjectNameExists = 0x40000000,
    kStatusBufferOverflow = 0x80000005,
    kStatusNoMoreFiles = 0x80000006,
    kStatusUnsuccessful = 0xC0000001,
    kStatusNotImplemented = 0xC0000002,
    kStatusInfoLengthMismatch = 0xC0000004,
    kStatusInvalidHandle = 0xC0000008,
    kStatusInvalidParameter = 0xC000000D,
    kStatusNoSuchFile = 0xC000000F,
    kStatusEndOfFile = 0xC0000011,
    kStatusNoMemory = 0xC0000017,
    kStatusAccessDenied = 0xC0000022,
    kStatusBufferTooSmall = 0xC0000023,
    kStatusNameNotFound = 0xC0000034,
    kStatusNameCollision = 0xC0000035,
    kStatusPathNotFound = 0xC000003A,
    kStatusSharingViolation = 0xC0000043,
    kStatusDiskFull = 0xC000007F,
    kStatusInsufficientResources = 0xC000009A,
    kStatusFileIsADirectory = 0xC00000BA,
    kStatusDirectoryNotEmpty = 0xC0000101,
    kStatusNotADirectory = 0xC0000103,
};

// One row of the export table (generated from src/kernel/exports.list).
struct KernelExport {
    uint16_t ordinal;
    const char* name;
    void* addr;  // the routine of a function export, the variable of a data export
};

// Terminated by a row with a null name; searched linearly.
extern const KernelExport g_kernel_exports[];
extern const int g_kernel_export_count;  // rows before the terminator
// The exports bound to the host ntdll routine of the same name, null-terminated.
extern const char* const g_kernel_host_names[];

// The host ntdll routine for an export served by the host, else null.
void* misc_ntdll_forward(const char* name);
// Once at start-up, before the XBE is loaded: wires the data exports.
void misc_init();
// The log line of a logging default: "UNIMPLEMENTED kernel #N NAME(args) ret=P",
// where ret is the title's address after its call.
void kstub_log(int ordinal, const char* name, int nargs, const uint32_t* args, void* ret);

// Data exports the runtime itself writes.
extern "C" uint32_t xv_KeTickCount;  // ms since kernel start-up, stored by the timer thread

// Interrupt request levels. At DISPATCH_LEVEL and above a thread holds the
// dispatch lock; above it also the interrupt lock (taken after the dispatch lock).
enum : uint8_t {
    PASSIVE_LEVEL = 0,
    APC_LEVEL = 1,
    DISPATCH_LEVEL = 2,
};

// One per thread that runs title code or enters the kernel; zero-filled and
// never freed. The first 0x500 bytes are the console's processor control
// region and thread object: the title reaches them through its redirected
// fs-segment reads and the thread-object pointer.
struct XThreadBlock {
    union {
        uint8_t kpcr[0x300];
        struct {
            uint32_t ExceptionList;
            uint32_t TlsArray;  // end of the TLS data (TlsData + TLS size), 0 without TLS
            uint32_t StackLimit;
            uint32_t tib_rest[4];
            uint32_t SelfPcr;        // the block itself
            uint32_t Prcb;           // block + 0x28
            uint8_t Irql;
            uint8_t pad[3];
            uint32_t CurrentThread;  // block + 0x300, the thread object
        };
    };
    union {
        uint8_t ethread[0x200];
        struct {
            X_DISPATCHER_HEADER Header;  // Type 6 (thread), Size 0x80
            uint8_t kt_pad[24];
            uint32_t TlsData;  // start of the TLS buffer, 0 without TLS
        };
    };
    // Private to the runtime.
    uint32_t host_tid;
    void* host_handle;  // the runtime's own handle of the host thread
    uint32_t start_routine;
    uint32_t start_context;
    uint32_t system_routine;
    void* tls_alloc;
    void* self_handle;     // suspend and get-context rights, made on first need
    uint32_t hold_site;    // host return address of the last entry into the dispatch lock
    int64_t hold_start;    // performance counter at that entry
    uint32_t raise_site;   // title return address of the last raise from below DISPATCH_LEVEL
    int64_t raise_time;
    void* delay_timer;     // high-resolution waitable timer of KeDelayExecutionThread, made on first need
};
constexpr uint32_t kThreadObjectOffset = 0x300;
constexpr uint32_t kThreadIdOffset = 0x42C;  // in the thread object at + 0x12C
constexpr uint8_t kThreadObjectType = 6;

XThreadBlock* xthread_create_block(uint32_t tls_size);
// Binds a block to the calling thread; nonzero on success.
int xthread_attach(XThreadBlock* block);
// The calling thread's block; a thread without one gets one now.
XThreadBlock* xthread_current();
// Appends (host handle, host thread id) of every attached block.
void xthread_list(std::vector<std::pair<void*, uint32_t>>* out);
// The calling thread's handle with suspend and get-context rights.
void* xthread_self_handle();

// (new << 8) | old.
uint16_t ke_raise_irql(uint8_t level);
void ke_lower_irql(uint8_t level);

// Once at start-up, before any other kernel routine.
void ke_init();

// The host TLS slot whose value is the calling thread's block (below 64).
extern uint32_t g_xthread_tls_slot;
// Host performance-counter frequency and its value at kernel start-up.
extern int64_t g_qpf;
extern int64_t g_boot_qpc;
extern bool g_hold_log;  // XB_IRQL_LOG
extern bool g_irql_log;

// Converts a console timeout (null: none; negative: relative 100 ns units;
// 0: poll; positive: absolute system time) to host milliseconds.
uint32_t timeout_to_ms(const int64_t* timeout);

// Interrupt delivery, called by the device models' interrupt threads: runs the
// routine connected at bus level irq on the calling thread and reports false
// when none is connected. The _c form also runs the queued DPCs before it returns.
extern "C" bool ke_fire_interrupt(uint32_t irq);
extern "C" bool ke_fire_interrupt_c(uint32_t irq);
// Formats the interrupt statistics into buf and starts a new period.
void ke_isr_stats(char* buf, size_t n);

// The shared wait of the Ke exports over guest dispatcher objects (the first 64
// take part): STATUS_WAIT_0 + index, 0xC0 (an APC ran), 0x102 (timeout) or
// 0xC0000001.
uint32_t ke_wait_objects(uint32_t count, const uint32_t* objects, bool wait_all, const int64_t* timeout,
                         bool alertable);
// The host event (or thread handle) behind a guest object, made on first use.
// For setting or watching it: a wait that consumes it outside ke_wait_objects
// would take the signal without clearing SignalState.
void* ke_object_host_event(uint32_t object);
// SignalState = 1 and its host event set.
void ke_signal_object(uint32_t object);

// The handles the kernel gave the title (events, threads, file records, links
// and copies of them). The handle exports accept only these: any other value,
// stale, closed twice, foreign or one of the kernel's own, is
// STATUS_INVALID_HANDLE and is never passed to the host. A value is issued
// while its host handle is open and retired before that handle is closed.
void ke_handle_issue(uint32_t h);
bool ke_handle_issued(uint32_t h);
// False when h was not issued (or already retired).
bool ke_handle_retire(uint32_t h);

// For the DPC sampler: the performance counter when the running DPC started (0
// when none runs), the last DPC routine started, and the DPC thread's handle
// with suspend and get-context rights.
extern volatile int64_t g_dpc_running_since;
extern volatile uint32_t g_dpc_routine;
extern void* g_dpc_thread_handle;

#ifdef _WIN32
#include <windows.h>

#include <unordered_map>

// Lock order: g_dispatch_lock, then g_int_lock; g_timer_lock before g_obj_lock;
// g_thread_list_lock, g_obj_lock and g_dpc_qlock are leaves. All are made by ke_init.
extern CRITICAL_SECTION g_thread_list_lock;
extern CRITICAL_SECTION g_dispatch_lock;
extern CRITICAL_SECTION g_int_lock;
extern CRITICAL_SECTION g_obj_lock;
extern CRITICAL_SECTION g_dpc_qlock;
extern CRITICAL_SECTION g_timer_lock;
// The dispatch-lock owner, written by the owner and read without a lock by
// interrupt delivery: its thread id (0 when none) and a handle of the last
// owner with suspend and get-context rights.
extern volatile DWORD g_dispatch_owner_tid;
extern HANDLE volatile g_dispatch_owner_handle;
// Auto-reset events that wake the DPC and the timer thread.
extern HANDLE g_dpc_event;
extern HANDLE g_timer_wake;
// Under g_obj_lock: guest object -> the host handle a wait on it waits for, and
// host handle -> guest object.
extern std::unordered_map<uint32_t, HANDLE> g_obj_events;
extern std::unordered_map<HANDLE, uint32_t> g_handle_objs;
#endif
// Memory manager. Guest physical address p is host address 0x80000000 + p: two
// fixed 128 MiB windows, the lower one write-watched (the RAM the GPU model
// sees), the upper one where virtual memory and pool arenas go first.
constexpr uint32_t kGuestRamBase = 0x80000000;   // host address of guest physical 0
constexpr uint32_t kGuestLowWindowSize = 0x8000000;
constexpr uint32_t kGuestUpperWindowBase = 0x88000000;
constexpr uint32_t kGuestPhysSize = 0x10000000;  // both windows

struct X_MM_STATISTICS {
    uint32_t Length;  // must be 36
    uint32_t TotalPhysicalPages;
    uint32_t AvailablePages;
    uint32_t VirtualMemoryBytesCommitted;
    uint32_t VirtualMemoryBytesReserved;
    uint32_t CachePagesCommitted;
    uint32_t PoolPagesCommitted;
    uint32_t StackPagesCommitted;
    uint32_t ImagePagesCommitted;
};
static_assert(sizeof(X_MM_STATISTICS) == 36);

struct X_MEMORY_BASIC_INFORMATION {
    uint32_t BaseAddress;
    uint32_t AllocationBase;
    uint32_t AllocationProtect;
    uint32_t RegionSize;
    uint32_t State;
    uint32_t Protect;
    uint32_t Type;
};
static_assert(sizeof(X_MEMORY_BASIC_INFORMATION) == 28);

// Once at start-up, before the GPU model: reserves both windows (fatal when
// either cannot be had at its address).
void mm_init();
// A physically contiguous block in the lower window: host address or 0. The
// size is rounded up to pages; align below 0x1000 means a page; hi is clamped
// to the lower window.
uint32_t mm_contig_alloc(uint32_t size, uint32_t align, uint32_t lo, uint32_t hi, bool top_down);
void mm_contig_free(uint32_t address);   // only a block's start address frees it
uint32_t mm_contig_size(uint32_t address);  // page-rounded size of the block there, or 0
// Drops every allocation and every log counter, as in a fresh process; the
// windows and their contents stay. For tests.
void mm_reset_for_tests();

// File services: title paths onto the game folder (the DVD, read-only) and the
// save folder (the hard-disk partitions), and the records of open file handles.
#include <map>
#include <string>

// Once at start-up, after mm_init: the drive-letter links and the partition
// folders of the save folder.
void io_init();
// Closes and forgets a file-services handle; false when h is not one.
bool io_close_handle(uint32_t h);
// The host event a wait on handle h waits for when h is a file opened for
// asynchronous reads (set while none of its reads is pending), else null.
void* io_wait_object(uint32_t h);

// Lower-case link name -> target path as given.
using IoLinkMap = std::map<std::string, std::string>;
// A title path to its resolved title path and host path: false unless it names
// the DVD or a partition, and for any component that would leave the folder.
bool resolve_path(const std::string& in, std::string* xbox_out, std::string* host_out);
bool resolve_path_with(const IoLinkMap& links, const char* game_dir, const char* save_dir, const std::string& in,
                       std::string* xbox_out, std::string* host_out);
// '*' any run of characters, '?' one character, the rest without regard to case.
bool mask_match(const std::string& mask, const std::string& name);
// The status for a host error code (STATUS_UNSUCCESSFUL for any not listed).
uint32_t win32_to_status(uint32_t error);
