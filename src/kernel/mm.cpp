// Memory manager: the guest RAM windows, the physical allocator shared by
// contiguous memory, system memory, virtual blocks and pool arenas, and the
// kernel's memory exports.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "kernel/kernel.h"
#include "log.h"

namespace {

// Physical ranges are sized in 4 KiB pages and commit marks count the same pages. Virtual blocks
// are also rounded to the 64 KiB granule below, so one block holds at least 16 marks.
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kVirtualGranule = 0x10000;
constexpr uint32_t kPhysMaxHi = kGuestPhysSize - 1;
constexpr uint32_t kLowMaxHi = kGuestLowWindowSize - 1;
constexpr uint32_t kReservedLowBytes = 0x10000;  // never handed out: the first 64 KiB
constexpr uint32_t g_gpu_instance_reserved = 0x20000;  // top of the first 64 MiB
// Works out to 0x3FE0000, so the reserved range is [0x3FE0000, 0x4000000). The claim address below
// has physical bits 0x3FF0000, which lies inside it; seeding the range as used keeps every
// allocation off that memory.
constexpr uint32_t kGpuInstanceBase = 0x4000000 - g_gpu_instance_reserved;
constexpr uint32_t kGpuInstanceClaim = 0x83FF0000;
constexpr uint32_t kGpuInstancePadding = 0x10000;


constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemDecommit = 0x4000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemNoZero = 0x800000;
constexpr uint32_t kPageReadWrite = 4;

constexpr uint32_t kPoolMagic = 0x6C6F6F50;  // "Pool"
constexpr uint32_t kPoolHdrSize = 16;
constexpr uint32_t kPoolArenaSize = 0x40000;
// A free range is split only if at least this many bytes remain. A smaller rest stays with the
// block being handed out.
constexpr uint32_t kPoolMinSplit = 64;

// Sits directly in guest memory before each pool block. The padding brings it to 16 bytes, so a
// 16-aligned header gives a 16-aligned block after it.
struct PoolHdr {
    uint32_t size;  // usable bytes after the header
    uint32_t magic;
    uint32_t pad[2];
};
static_assert(sizeof(PoolHdr) == kPoolHdrSize);

// A reservation made by NtAllocateVirtualMemory. The host memory behind it is already committed by
// mm_init, so committing here is only bookkeeping plus zeroing. The size equals committed.size()
// pages.
struct VBlock {
    uint32_t size;     // bytes, a multiple of 64 KiB
    // Reported back by NtQueryVirtualMemory but not applied to the host pages.
    uint32_t protect;  // as the title gave it
    std::vector<uint8_t> committed;  // one mark per page
};

// Guards the maps below and g_low16_listed. Functions ending in _locked expect the caller to hold
// it.
CRITICAL_SECTION g_mm_lock;
// The single record of what is taken in both windows. Ranges do not overlap, and whatever lies
// between them is free. Contiguous blocks, virtual blocks and pool arenas each have an entry here
// as well as in their own map.
std::map<uint32_t, uint32_t> g_phys_used;      // physical start -> bytes
// Also holds system memory, which is allocated through the same path.
std::map<uint32_t, uint32_t> g_contig_blocks;  // host address -> page-rounded bytes
std::map<uint32_t, VBlock> g_vblocks;          // host base -> block
std::map<uint32_t, uint32_t> g_pool_free;      // host address -> bytes
std::map<uint32_t, uint32_t> g_pool_arenas;    // host address -> bytes, adjacent arenas joined
std::map<uint32_t, uint32_t> g_kernel_stacks;  // host base -> bytes

std::atomic<int> g_usage_logs;
bool g_low16_listed = false;
// Atomic because MmGetPhysicalAddress uses it without taking the lock.
std::atomic<int> g_nonram_phys_logs;

struct MmLock {
    MmLock() { EnterCriticalSection(&g_mm_lock); }
    ~MmLock() { LeaveCriticalSection(&g_mm_lock); }
    MmLock(const MmLock&) = delete;
    MmLock& operator=(const MmLock&) = delete;
};

// 64-bit so that sizes and ends near 4 GiB cannot wrap.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool in_guest_windows(uint64_t host) { return host >= kGuestRamBase && host < (uint64_t)kGuestRamBase + kGuestPhysSize; }

// The two permanent entries are the low 64 KiB and the GPU instance range. They belong to no other
// map, so the free paths, which look a block up in its own map first, cannot release them.
void seed_used_ranges()
{
    g_phys_used.clear();
    g_phys_used[0] = kReservedLowBytes;
    g_phys_used[kGpuInstanceBase] = g_gpu_instance_reserved;
}

// The used-range walk: bottom-up takes the lowest aligned fit, top-down the
// highest, both within [lo, hi]. Returns the host address or 0.
uint32_t phys_alloc_locked(uint64_t size, uint32_t align, uint32_t lo, uint32_t hi, bool top_down)
{
    const uint64_t sz = round_up(size, kPage);
    // A zero-sized range would let two blocks share one start address.
    if (sz == 0 || sz > kGuestPhysSize) return 0;
    const uint64_t al = align > kPage ? align : kPage;
    // hi is inclusive and end is exclusive. A hi of 0 or one past guest RAM, such as 0xFFFFFFFF,
    // means no upper limit.
    const uint64_t end = (uint64_t)(hi >= 1 && hi <= kPhysMaxHi ? hi : kPhysMaxHi) + 1;
    bool found = false;
    uint64_t best = 0;
    // Looks at one free gap; true ends the walk.
    auto gap = [&](uint64_t glo, uint64_t ghi) {
        glo = std::max<uint64_t>(glo, lo);
        ghi = std::min(ghi, end);
        if (glo >= ghi) return false;
        if (!top_down) {
            // Rounding up can push the candidate past the gap, so both its start and its end are
            // tested.
            uint64_t c = round_up(glo, al);
            if (c < ghi && c + sz <= ghi) {
                best = c;
                found = true;
                return true;
            }
        } else if (ghi >= sz) {
            // Takes the highest start that fits, then rounds it down. With a gap end of 0x3FE0000,
            // size 0x2000 and alignment 0x10000, 0x3FDE000 becomes 0x3FD0000. If that falls below
            // the gap's start, the gap is skipped.
            uint64_t c = (ghi - sz) / al * al;
            if (c >= glo && (!found || c > best)) {
                best = c;
                found = true;
            }
        }
        // Top-down keeps walking even after a fit, because later gaps lie higher.
        return false;
    };
    uint64_t cursor = 0;
    bool stopped = false;
    for (const auto& [start, len] : g_phys_used) {
        if (gap(cursor, start)) {
            stopped = true;
            break;
        }
        cursor = (uint64_t)start + len;
    }
    // The space after the last used range has no following entry to trigger it, so it is checked
    // separately.
    if (!stopped) gap(cursor, end);
    if (!found) return 0;
    g_phys_used[(uint32_t)best] = (uint32_t)sz;
    return kGuestRamBase + (uint32_t)best;
}

// Needs the exact start of a range; any other address erases nothing. Neighbouring free space
// needs no merging, since a gap is simply whatever the map does not cover.
void phys_free_locked(uint32_t host) { g_phys_used.erase(host - kGuestRamBase); }

// True when [phys, phys + len) touches no used range; the range lies in guest
// physical space.
bool phys_is_free_locked(uint32_t phys, uint32_t len)
{
    // Finds the first range starting at or after the end, then steps back one. As ranges do not
    // overlap, that last earlier one is the only one that could reach into the span. One ending
    // exactly at phys does not count as touching.
    auto it = g_phys_used.lower_bound(phys + len);
    if (it == g_phys_used.begin()) return true;
    --it;
    return (uint64_t)it->first + it->second <= phys;
}

// Includes the seeded ranges, so it is 0x30000 bytes even when nothing has been allocated.
uint64_t used_total_locked()
{
    uint64_t t = 0;
    for (const auto& r : g_phys_used) t += r.second;
    return t;
}

uint64_t committed_pages_locked()
{
    uint64_t n = 0;
    for (const auto& [base, b] : g_vblocks) n += std::count(b.committed.begin(), b.committed.end(), 1);
    return n;
}

void log_usage_locked(const char* why)
{
    // Taken before the sums so that a call without a log slot does not walk the maps.
    if (!log_take_slot(g_usage_logs, 5)) return;
    uint64_t contig = 0, vreserved = 0;
    for (const auto& b : g_contig_blocks) contig += b.second;
    for (const auto& [base, b] : g_vblocks) vreserved += b.size;
    logf("mm: %s - %u KB of %u KB in use: contiguous %u KB, virtual reserved %u KB (committed %u KB), %u vblocks", why,
         (unsigned)(used_total_locked() / 1024), 262144u, (unsigned)(contig / 1024), (unsigned)(vreserved / 1024),
         (unsigned)(committed_pages_locked() * 4), (unsigned)g_vblocks.size());
    for (const auto& [base, b] : g_vblocks) {
        if (b.size < 0x100000) continue;
        logf("   vblock %08x size %u KB committed %u KB", base, b.size / 1024,
             (unsigned)std::count(b.committed.begin(), b.committed.end(), 1) * 4);
    }
}

// Once per process: what holds the first 16 MiB, to tell which allocations
// crowd out a failing contiguous request.
void log_low16_locked()
{
    if (g_low16_listed) return;
    g_low16_listed = true;
    uint64_t total = 0;
    for (const auto& [start, len] : g_phys_used) {
        // The map is in address order, so no later entry can start lower. A range that starts
        // below 16 MiB but runs past it is counted in full.
        if (start >= 0x1000000) break;
        total += len;
        // Ranges under 256 KiB go into the total without a line of their own.
        if (len < 0x40000) continue;
        uint32_t host = kGuestRamBase + start;
        const char* kind = g_contig_blocks.count(host) ? "contig" : g_vblocks.count(host) ? "virtual" : "other/pool";
        logf("   low16: %07x size %6u KB %s", start, len / 1024, kind);
    }
    logf("   low16 total %u KB", (unsigned)(total / 1024));
}

// Returns the page-rounded bytes released, or 0 for an address that is not the start of a
// contiguous block. The lookup comes before the physical free, so the address of a virtual block
// or a pool arena leaves the physical map unchanged.
uint32_t contig_free_locked(uint32_t address)
{
    auto it = g_contig_blocks.find(address);
    if (it == g_contig_blocks.end()) return 0;
    uint32_t size = it->second;
    g_contig_blocks.erase(it);
    phys_free_locked(address);
    return size;
}

// The block whose range holds the page, or end().
std::map<uint32_t, VBlock>::iterator vblock_containing_locked(uint32_t page)
{
    // Finds the first block starting after the page; the one before it is the only candidate. Its
    // size must still be checked because there may be a hole between the two.
    auto it = g_vblocks.upper_bound(page);
    if (it == g_vblocks.begin()) return g_vblocks.end();
    --it;
    return (uint64_t)page < (uint64_t)it->first + it->second.size ? it : g_vblocks.end();
}

// Marks pages first to last, both inclusive and counted from the block's base. last is cut to the
// block; first is used as given.
void commit_pages_locked(uint32_t base, VBlock& b, uint64_t first, uint64_t last, bool zero)
{
    // An empty vector would make size() - 1 below wrap to a huge value.
    if (b.committed.empty()) return;
    last = std::min<uint64_t>(last, b.committed.size() - 1);
    for (uint64_t i = first; i <= last; i++) {
        // A page that is already committed keeps its contents, so committing a range twice does
        // not wipe the title's data.
        if (b.committed[i]) continue;
        if (zero) memset((void*)(uintptr_t)(base + i * kPage), 0, kPage);
        b.committed[i] = 1;
    }
}

// Free ranges merge across the border of two adjacent arenas, so those are
// kept as one.
void pool_add_arena_locked(uint32_t at, uint32_t size)
{
    auto next = g_pool_arenas.lower_bound(at);
    if (next != g_pool_arenas.end() && next->first == at + size) {
        size += next->second;
        // erase returns the entry after the absorbed one, so the step back below still finds the
        // arena just under the new one. Filling a hole between two arenas leaves a single entry.
        next = g_pool_arenas.erase(next);
    }
    if (next != g_pool_arenas.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == at) {
            prev->second += size;
            return;
        }
    }
    g_pool_arenas[at] = size;
}

// Whether [start, end) lies inside one arena.
bool in_pool_arena_locked(uint64_t start, uint64_t end)
{
    auto it = g_pool_arenas.upper_bound((uint32_t)start);
    if (it == g_pool_arenas.begin()) return false;
    --it;
    return end <= (uint64_t)it->first + it->second;
}

// A pool block: 16-aligned, its header inside an arena, with the magic and a
// size that stays inside that arena. Anything else in the windows may be the
// title's memory of another kind that merely holds the magic.
PoolHdr* pool_header_locked(uint32_t p)
{
    // These tests come before the header is read, so an address outside the arenas is rejected
    // without being dereferenced.
    if ((p & 15) != 0 || p < kPoolHdrSize || !in_pool_arena_locked((uint64_t)p - kPoolHdrSize, p)) return nullptr;
    PoolHdr* h = (PoolHdr*)(uintptr_t)(p - kPoolHdrSize);
    if (h->magic != kPoolMagic || !in_pool_arena_locked((uint64_t)p - kPoolHdrSize, (uint64_t)p + h->size))
        return nullptr;
    return h;
}

// First fit in address order; 0 when nothing is big enough.
uint32_t pool_take_locked(uint32_t need)
{
    for (auto it = g_pool_free.begin(); it != g_pool_free.end(); ++it) {
        if (it->second < need) continue;
        // Copied out first because erasing the entry invalidates the iterator.
        uint32_t at = it->first, have = it->second;
        g_pool_free.erase(it);
        uint32_t usable;
        // With need 80, a 128-byte range leaves 48, too little to split, so the block gets 112
        // usable bytes. A 144-byte range leaves exactly 64, which goes back as a free range, and
        // the block gets 64.
        if (have - need < kPoolMinSplit) {
            usable = have - kPoolHdrSize;
        } else {
            g_pool_free[at + need] = have - need;
            usable = need - kPoolHdrSize;
        }
        PoolHdr* h = (PoolHdr*)(uintptr_t)at;
        // Stores what the block really got, including any absorbed rest, so that ExFreePool gives
        // back the whole range.
        h->size = usable;
        h->magic = kPoolMagic;
        memset(h + 1, 0, usable);
        return at + kPoolHdrSize;
    }
    return 0;
}

}  // namespace

// Must run before any other call here, since it creates the lock the others enter. The done flag
// is a plain bool, so the first call has to finish before other threads use the memory manager.
void mm_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    InitializeCriticalSection(&g_mm_lock);
    // Fixed addresses, taken before anything else can land there; a free-space
    // query first would only mislead (the host reports this span as reserved).
    void* lo = VirtualAlloc((void*)(uintptr_t)kGuestRamBase, kGuestLowWindowSize, MEM_RESERVE | MEM_COMMIT | MEM_WRITE_WATCH,
                            PAGE_READWRITE);
    if (lo != (void*)(uintptr_t)kGuestRamBase)
        fatal("cannot reserve Xbox physical window at %08x (err %lu)", kGuestRamBase, GetLastError());
    void* hi = VirtualAlloc((void*)(uintptr_t)kGuestUpperWindowBase, kGuestLowWindowSize, MEM_RESERVE | MEM_COMMIT,
                            PAGE_READWRITE);
    if (hi != (void*)(uintptr_t)kGuestUpperWindowBase) fatal("cannot reserve upper RAM window (err %lu)", GetLastError());
    seed_used_ranges();
}

// Resets the bookkeeping but not the bytes in guest RAM. Kernel stacks stay listed because their
// entries stand for live host allocations outside the windows.
void mm_reset_for_tests()
{
    MmLock lock;
    seed_used_ranges();
    g_contig_blocks.clear();
    g_vblocks.clear();
    g_pool_free.clear();
    g_pool_arenas.clear();
    g_usage_logs.store(0);
    g_low16_listed = false;
    g_nonram_phys_logs.store(0);
}

uint32_t mm_contig_alloc(uint32_t size, uint32_t align, uint32_t lo, uint32_t hi, bool top_down)
{
    // Contiguous memory is what the GPU model sees: the lower window only.
    hi = hi >= 1 && hi <= kLowMaxHi ? hi : kLowMaxHi;
    MmLock lock;
    uint32_t address = phys_alloc_locked(size, align, lo, hi, top_down);
    if (address) {
        // Rounded the same way as in the physical allocator, so both maps agree on the block's
        // size.
        g_contig_blocks[address] = (uint32_t)round_up(size, kPage);
        return address;
    }
    logf("mm: contiguous request size %x align %x range %x-%x failed", size, align, lo, hi);
    log_low16_locked();
    log_usage_locked("contiguous allocation failed");
    return 0;
}

void mm_contig_free(uint32_t address)
{
    MmLock lock;
    contig_free_locked(address);
}

uint32_t mm_contig_size(uint32_t address)
{
    MmLock lock;
    auto it = g_contig_blocks.find(address);
    return it == g_contig_blocks.end() ? 0 : it->second;
}

extern "C" {

uint32_t __stdcall xk_MmAllocateContiguousMemory(uint32_t NumberOfBytes)
{
    uint32_t r = mm_contig_alloc(NumberOfBytes, kPage, 0, 0xFFFFFFFF, true);
    LOG_K("MmAllocateContiguousMemory(%x) -> %08x", NumberOfBytes, r);
    return r;
}

uint32_t __stdcall xk_MmAllocateContiguousMemoryEx(uint32_t NumberOfBytes, uint32_t LowestAcceptableAddress,
                                                   uint32_t HighestAcceptableAddress, uint32_t Alignment,
                                                   uint32_t ProtectionType)
{
    uint32_t r = mm_contig_alloc(NumberOfBytes, Alignment, LowestAcceptableAddress, HighestAcceptableAddress, true);
    LOG_K("MmAllocateContiguousMemoryEx(%x, %x-%x, align %x, prot %x) -> %08x", NumberOfBytes, LowestAcceptableAddress,
          HighestAcceptableAddress, Alignment, ProtectionType, r);
    return r;
}

void __stdcall xk_MmFreeContiguousMemory(uint32_t BaseAddress)
{
    LOG_K("MmFreeContiguousMemory(%08x)", BaseAddress);
    mm_contig_free(BaseAddress);
}

void __stdcall xk_MmPersistContiguousMemory(uint32_t BaseAddress, uint32_t NumberOfBytes, uint32_t Persist) {}

// Searches bottom-up, while the contiguous exports search top-down, so the two kinds fill the low
// window from opposite ends. Unlike those exports, it zeroes the block, including the tail of its
// last page.
uint32_t __stdcall xk_MmAllocateSystemMemory(uint32_t NumberOfBytes, uint32_t Protect)
{
    uint32_t r = mm_contig_alloc(NumberOfBytes, kPage, 0, 0xFFFFFFFF, false);
    if (r) memset((void*)(uintptr_t)r, 0, (size_t)round_up(NumberOfBytes, kPage));
    return r;
}

uint32_t __stdcall xk_MmFreeSystemMemory(uint32_t BaseAddress, uint32_t NumberOfBytes)
{
    MmLock lock;
    // The recorded size decides what is freed, not NumberOfBytes. The result is in pages, 0 for an
    // unknown address.
    return contig_free_locked(BaseAddress) / kPage;
}

uint32_t __stdcall xk_MmGetPhysicalAddress(uint32_t BaseAddress)
{
    // Keeps the low 28 bits: 0xF0012000 gives 0x12000. Addresses outside these ranges are logged
    // and keep only 26 bits, which puts the result below 64 MiB.
    if (in_guest_windows(BaseAddress) || BaseAddress >= 0xF0000000) return BaseAddress & 0x0FFFFFFF;
    if (log_take_slot(g_nonram_phys_logs, 16))
        logf("MmGetPhysicalAddress on non-RAM address %08x (caller %p)", BaseAddress, __builtin_return_address(0));
    return BaseAddress & 0x03FFFFFF;
}

// Allocates nothing: the address is fixed and its memory has been set aside since mm_init, so
// repeated calls give the same answer whatever size is asked for.
uint32_t __stdcall xk_MmClaimGpuInstanceMemory(uint32_t NumberOfBytes, uint32_t* NumberOfPaddingBytes)
{
    if (NumberOfPaddingBytes) *NumberOfPaddingBytes = kGpuInstancePadding;
    logf("MmClaimGpuInstanceMemory(%x) -> %08x", NumberOfBytes, kGpuInstanceClaim);
    return kGpuInstanceClaim;
}

uint32_t __stdcall xk_MmCreateKernelStack(uint32_t NumberOfBytes, uint32_t DebuggerThread)
{
    void* p = VirtualAlloc(nullptr, NumberOfBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) return 0;
    uint32_t base = (uint32_t)(uintptr_t)p;
    MmLock lock;
    g_kernel_stacks[base] = NumberOfBytes;
    // An x86 stack grows downward, so the caller gets the top. The map is keyed by the base, which
    // is what MmDeleteKernelStack expects as StackLimit.
    return base + NumberOfBytes;
}

void __stdcall xk_MmDeleteKernelStack(uint32_t StackBase, uint32_t StackLimit)
{
    // Only a stack made above is released: a title address must never free
    // memory of the runtime's own.
    {
        MmLock lock;
        // Erasing under the lock means that of two deletes of the same stack only one reaches
        // VirtualFree.
        if (!g_kernel_stacks.erase(StackLimit)) {
            LOG_K("MmDeleteKernelStack(%08x, %08x): not a kernel stack", StackBase, StackLimit);
            return;
        }
    }
    // MEM_RELEASE requires a size of 0 and the base address that VirtualAlloc returned.
    VirtualFree((void*)(uintptr_t)StackLimit, 0, MEM_RELEASE);
}

// Matches only the exact start of a block; an address inside one gives 0.
uint32_t __stdcall xk_MmQueryAllocationSize(uint32_t BaseAddress)
{
    MmLock lock;
    auto v = g_vblocks.find(BaseAddress);
    if (v != g_vblocks.end()) return v->second.size;
    auto c = g_contig_blocks.find(BaseAddress);
    return c == g_contig_blocks.end() ? 0 : c->second;
}

uint32_t __stdcall xk_MmQueryAddressProtect(uint32_t VirtualAddress)
{
    // Both windows are mapped read-write as a whole, and MmSetAddressProtect only logs, so this
    // answer holds for every address in them.
    if (in_guest_windows(VirtualAddress)) return kPageReadWrite;
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery((void*)(uintptr_t)VirtualAddress, &mbi, sizeof mbi)) return 0;
    return mbi.Protect;
}

void __stdcall xk_MmSetAddressProtect(uint32_t BaseAddress, uint32_t NumberOfBytes, uint32_t NewProtect)
{
    LOG_K("MmSetAddressProtect(%08x, %x, %x)", BaseAddress, NumberOfBytes, NewProtect);
}

void __stdcall xk_MmLockUnlockBufferPages(uint32_t BaseAddress, uint32_t NumberOfBytes, uint32_t Unlock) {}

void __stdcall xk_MmLockUnlockPhysicalPage(uint32_t PhysicalAddress, uint32_t Unlock) {}

uint32_t __stdcall xk_MmQueryStatistics(X_MM_STATISTICS* MemoryStatistics)
{
    if (!MemoryStatistics || MemoryStatistics->Length != sizeof(X_MM_STATISTICS)) return kStatusInvalidParameter;
    MmLock lock;
    uint64_t used = used_total_locked();
    uint64_t reserved = 0;
    for (const auto& [base, b] : g_vblocks) reserved += b.size;
    X_MM_STATISTICS* s = MemoryStatistics;
    s->TotalPhysicalPages = kGuestLowWindowSize / kPage;
    // used counts both windows and can exceed the low window's size; the test then reports 0
    // instead of a wrapped difference.
    s->AvailablePages = used > kLowMaxHi ? 0 : (uint32_t)((kGuestLowWindowSize - used) / kPage);
    s->VirtualMemoryBytesCommitted = (uint32_t)(committed_pages_locked() * kPage);
    s->VirtualMemoryBytesReserved = (uint32_t)reserved;
    s->CachePagesCommitted = 0;
    s->PoolPagesCommitted = 0;
    s->StackPagesCommitted = 64;
    s->ImagePagesCommitted = 1200;
    return kStatusSuccess;
}

// Handles three cases: no base given, a base inside an existing block, and a base in guest RAM
// that no block covers. Base and size are written back only on success.
uint32_t __stdcall xk_NtAllocateVirtualMemory(uint32_t* BaseAddress, uint32_t ZeroBits, uint32_t* AllocationSize,
                                              uint32_t AllocationType, uint32_t Protect)
{
    if (!BaseAddress || !AllocationSize) return kStatusInvalidParameter;
    const uint32_t req_base = *BaseAddress, size = *AllocationSize;
    if (size == 0) return kStatusInvalidParameter;
    const bool commit = AllocationType & kMemCommit;
    const bool zero = !(AllocationType & kMemNoZero);
    uint32_t status = kStatusSuccess;
    {
        MmLock lock;
        if (req_base == 0) {
            uint64_t block = round_up(size, kVirtualGranule);
            // Tries the space above the low window first, because contiguous memory can come only
            // from the low one. The second search covers everything.
            uint32_t address = phys_alloc_locked(block, kVirtualGranule, kGuestLowWindowSize, 0xFFFFFFFF, false);
            if (!address) address = phys_alloc_locked(block, kVirtualGranule, 0, 0xFFFFFFFF, false);
            if (!address) {
                log_usage_locked("NtAllocateVirtualMemory failed");
                status = kStatusNoMemory;
            } else {
                VBlock& b = g_vblocks[address];
                b = VBlock{(uint32_t)block, Protect, std::vector<uint8_t>(block / kPage, 0)};
                // For size 0x1800 the block takes 0x10000 bytes, pages 0 and 1 are committed, and
                // the title is told 0x2000.
                if (commit) commit_pages_locked(address, b, 0, (size - 1) / kPage, zero);
                *BaseAddress = address;
                *AllocationSize = (uint32_t)round_up(size, kPage);
            }
        } else {
            // Every page the request touches is included. A request 0x1800 into a block for 0x1000
            // bytes covers offsets 0x1000 to 0x3000, so pages 1 and 2.
            const uint32_t page = req_base & ~(kPage - 1);
            const uint64_t end = round_up((uint64_t)req_base + size, kPage);
            auto it = vblock_containing_locked(page);
            if (it != g_vblocks.end()) {
                const uint32_t base = it->first;
                // A request may not run past the block it starts in, even if the next block is
                // adjacent. One without the commit flag succeeds and changes no marks.
                if (end > (uint64_t)base + it->second.size) {
                    status = kStatusInvalidParameter;
                } else if (commit) {
                    commit_pages_locked(base, it->second, (page - base) / kPage, (end - 1 - base) / kPage, zero);
                }
                *BaseAddress = page;
                *AllocationSize = (uint32_t)(end - page);
            } else if (!in_guest_windows(page)) {
                status = kStatusNoMemory;
            } else {
                // A new block at a chosen address starts and ends on 64 KiB borders. For an offset
                // of 0x51800 and size 0x1000 it covers 0x50000 to 0x60000, with pages 1 and 2
                // committed if asked.
                const uint32_t start = req_base & ~(kVirtualGranule - 1);
                const uint64_t length = round_up((uint64_t)req_base + size, kVirtualGranule) - start;
                const uint64_t phys = start - kGuestRamBase;
                // The bound is tested first, in 64 bits, because the free check relies on the span
                // lying inside guest RAM and takes 32-bit values.
                if (phys + length > kGuestPhysSize || !phys_is_free_locked((uint32_t)phys, (uint32_t)length)) {
                    status = kStatusNoMemory;
                } else {
                    g_phys_used[(uint32_t)phys] = (uint32_t)length;
                    VBlock& b = g_vblocks[start];
                    b = VBlock{(uint32_t)length, Protect, std::vector<uint8_t>(length / kPage, 0)};
                    if (commit) commit_pages_locked(start, b, (page - start) / kPage, (end - 1 - start) / kPage, zero);
                    *BaseAddress = start;
                    *AllocationSize = (uint32_t)length;
                }
            }
        }
    }
    LOG_K("NtAllocateVirtualMemory(%08x, %x, type %x, prot %x) -> %08x %08x", req_base, size, AllocationType, Protect,
          status, *BaseAddress);
    if (size >= 0x400000)
        logf("NtAllocateVirtualMemory big: base %08x size %x type %x -> %08x %08x caller %p", req_base, size,
             AllocationType, status, *BaseAddress, __builtin_return_address(0));
    return status;
}

uint32_t __stdcall xk_NtFreeVirtualMemory(uint32_t* BaseAddress, uint32_t* FreeSize, uint32_t FreeType)
{
    if (!BaseAddress) return kStatusInvalidParameter;
    const uint32_t page = *BaseAddress & ~(kPage - 1);
    uint32_t status = kStatusSuccess;
    {
        MmLock lock;
        auto it = vblock_containing_locked(page);
        if (it == g_vblocks.end()) {
            status = kStatusInvalidParameter;
        } else if (FreeType & kMemRelease) {
            *BaseAddress = it->first;
            if (FreeSize) *FreeSize = it->second.size;
            phys_free_locked(it->first);
            g_vblocks.erase(it);
        } else if (FreeType & kMemDecommit) {
            const uint32_t base = it->first;
            VBlock& b = it->second;
            // A missing or zero size means up to the block's end. From offset 0x2000 in a 0x10000
            // block that is 0xE000 bytes, pages 2 to 15.
            uint64_t length = FreeSize && *FreeSize ? *FreeSize : (uint64_t)base + b.size - page;
            uint64_t first = (page - base) / kPage;
            uint64_t last = std::min<uint64_t>((page + length - 1 - base) / kPage, b.committed.size() - 1);
            for (uint64_t i = first; i <= last; i++) b.committed[i] = 0;
        }
    }
    LOG_K("NtFreeVirtualMemory(%08x, %x, %x) -> %08x", page, FreeSize ? *FreeSize : 0, FreeType, status);
    return status;
}

uint32_t __stdcall xk_NtQueryVirtualMemory(uint32_t BaseAddress, X_MEMORY_BASIC_INFORMATION* Buffer)
{
    if (!Buffer) return kStatusInvalidParameter;
    X_MEMORY_BASIC_INFORMATION& q = *Buffer;
    if (!in_guest_windows(BaseAddress)) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery((void*)(uintptr_t)BaseAddress, &mbi, sizeof mbi)) return kStatusInvalidParameter;
        q.BaseAddress = (uint32_t)(uintptr_t)mbi.BaseAddress;
        q.AllocationBase = (uint32_t)(uintptr_t)mbi.AllocationBase;
        q.AllocationProtect = mbi.AllocationProtect;
        q.RegionSize = (uint32_t)mbi.RegionSize;
        q.State = mbi.State;
        q.Protect = mbi.Protect;
        q.Type = mbi.Type;
        return kStatusSuccess;
    }
    // Rounds down to the page and clears bits 28 to 30.
    const uint32_t a = BaseAddress & 0x8FFFF000;
    MmLock lock;
    auto it = vblock_containing_locked(a);
    // Guest RAM outside the virtual blocks, contiguous memory and pool arenas included, is
    // reported as a single committed read-write page.
    if (it == g_vblocks.end()) {
        q = {a, a, 0, kPage, kMemCommit, kPageReadWrite, kMemPrivate};
        return kStatusSuccess;
    }
    const VBlock& b = it->second;
    // Counts the run of pages that share the first page's state. In a 16-page block with pages 0
    // and 1 committed, a query at page 0 gives 0x2000 bytes committed, and one at page 2 gives
    // 0xE000 bytes reserved.
    size_t first = (a - it->first) / kPage, n = first;
    const uint8_t mark = b.committed[first];
    while (n < b.committed.size() && b.committed[n] == mark) n++;
    q.BaseAddress = a;
    q.AllocationBase = it->first;
    q.AllocationProtect = b.protect;
    q.RegionSize = (uint32_t)((n - first) * kPage);
    q.State = mark ? kMemCommit : kMemReserve;
    // Reserved pages report 0. A committed block whose stored protection is 0 reports read-write.
    q.Protect = mark ? (b.protect ? b.protect : kPageReadWrite) : 0;
    q.Type = kMemPrivate;
    return kStatusSuccess;
}

uint32_t __stdcall xk_ExAllocatePoolWithTag(uint32_t NumberOfBytes, uint32_t Tag)
{
    // A request for 0 bytes still gets a 16-byte block with its own address, and 0x11 bytes become
    // 0x20.
    const uint64_t usable = round_up(std::max<uint32_t>(NumberOfBytes, 1), 16);
    const uint64_t need = usable + kPoolHdrSize;
    MmLock lock;
    // A request that no window could hold must not wrap into a small one.
    if (need <= kGuestPhysSize) {
        for (int arenas = 0;; arenas++) {
            if (uint32_t p = pool_take_locked((uint32_t)need)) return p;
            if (arenas == 2) break;
            // A new arena is at least need bytes, so the next pass can serve the request from it.
            // A need of 0x40010 exceeds the standard arena and gets one of 0x50000.
            uint64_t size = need > kPoolArenaSize ? round_up(need, kVirtualGranule) : kPoolArenaSize;
            uint32_t a = phys_alloc_locked(size, kPage, kGuestLowWindowSize, 0xFFFFFFFF, false);
            if (!a) a = phys_alloc_locked(size, kPage, 0, 0xFFFFFFFF, false);
            if (!a) break;
            // The free range and the arena are recorded together: the first lets pool_take_locked
            // use the memory, the second lets pool_header_locked accept blocks in it.
            g_pool_free[a] = (uint32_t)size;
            pool_add_arena_locked(a, (uint32_t)size);
        }
    }
    logf("ExAllocatePoolWithTag(%x) failed", NumberOfBytes);
    return 0;
}

// Returns the block to the free map and joins it with free neighbours. The arena itself stays with
// the pool and is not given back to the physical allocator.
void __stdcall xk_ExFreePool(uint32_t P)
{
    if (!P) return;
    MmLock lock;
    PoolHdr* h = pool_header_locked(P);
    const uint64_t start = (uint64_t)P - kPoolHdrSize;
    const uint64_t end = h ? (uint64_t)P + h->size : 0;
    bool ok = h != nullptr;
    // A header the title overwrote must not hand the same bytes out twice.
    auto next = ok ? g_pool_free.lower_bound((uint32_t)start) : g_pool_free.end();
    // next is the first free range at or after the header. If it begins before the block's end,
    // the stored size cannot be right; the test after it catches a lower free range that reaches
    // into the block.
    if (ok && next != g_pool_free.end() && next->first < end) ok = false;
    if (ok && next != g_pool_free.begin() && (uint64_t)std::prev(next)->first + std::prev(next)->second > start)
        ok = false;
    if (!ok) {
        logf("ExFreePool(%08x): bad block", P);
        return;
    }
    // Makes a second free of the same address fail the magic check, and keeps the old header from
    // passing as a block once it lies inside a larger free range.
    h->magic = 0;
    uint64_t len = end - start;
    // Joins the higher neighbour first, then the lower, so a block freed between two free ranges
    // leaves one entry.
    if (next != g_pool_free.end() && next->first == end) {
        len += next->second;
        next = g_pool_free.erase(next);
    }
    if (next != g_pool_free.begin()) {
        auto prev = std::prev(next);
        if ((uint64_t)prev->first + prev->second == start) {
            prev->second += (uint32_t)len;
            return;
        }
    }
    g_pool_free[(uint32_t)start] = (uint32_t)len;
}

// Gives the usable size, which may exceed the request: a 1-byte allocation reports at least 16. An
// address that is not a live pool block gives 0.
uint32_t __stdcall xk_ExQueryPoolBlockSize(uint32_t PoolBlock)
{
    MmLock lock;
    PoolHdr* h = pool_header_locked(PoolBlock);
    return h ? h->size : 0;
}

}  // extern "C"
