// Xbox kernel: the shared types and what the rest of the runtime sees of it.
//
// The export routines (xk_NAME) are declared only by the generated table: the
// files that implement them use their own parameter types. Declare a typed
// prototype where one is called, never here.
#pragma once
#include <cstddef>
#include <cstdint>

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

constexpr uint32_t kStatusNotImplemented = 0xC0000002;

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
