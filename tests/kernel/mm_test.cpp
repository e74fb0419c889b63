// Memory manager: the guest windows, physical allocation, virtual memory and pool.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "ktest.h"
#include "log.h"

extern "C" {
// The tests call these routines directly, which takes no table lookup; TableRowsReachTheRoutines
// covers the binding to ordinals. Guest addresses travel as plain 32-bit numbers, and the
// declarations must match the definitions in argument count, because a stdcall routine pops its
// own arguments.
uint32_t __stdcall xk_MmAllocateContiguousMemory(uint32_t NumberOfBytes);
uint32_t __stdcall xk_MmAllocateContiguousMemoryEx(uint32_t NumberOfBytes, uint32_t Lowest, uint32_t Highest,
                                                   uint32_t Alignment, uint32_t ProtectionType);
void __stdcall xk_MmFreeContiguousMemory(uint32_t BaseAddress);
uint32_t __stdcall xk_MmAllocateSystemMemory(uint32_t NumberOfBytes, uint32_t Protect);
uint32_t __stdcall xk_MmFreeSystemMemory(uint32_t BaseAddress, uint32_t NumberOfBytes);
uint32_t __stdcall xk_MmGetPhysicalAddress(uint32_t BaseAddress);
uint32_t __stdcall xk_MmClaimGpuInstanceMemory(uint32_t NumberOfBytes, uint32_t* NumberOfPaddingBytes);
uint32_t __stdcall xk_MmCreateKernelStack(uint32_t NumberOfBytes, uint32_t DebuggerThread);
void __stdcall xk_MmDeleteKernelStack(uint32_t StackBase, uint32_t StackLimit);
uint32_t __stdcall xk_MmQueryAllocationSize(uint32_t BaseAddress);
uint32_t __stdcall xk_MmQueryAddressProtect(uint32_t VirtualAddress);
uint32_t __stdcall xk_MmQueryStatistics(X_MM_STATISTICS* MemoryStatistics);
uint32_t __stdcall xk_NtAllocateVirtualMemory(uint32_t* BaseAddress, uint32_t ZeroBits, uint32_t* AllocationSize,
                                              uint32_t AllocationType, uint32_t Protect);
uint32_t __stdcall xk_NtFreeVirtualMemory(uint32_t* BaseAddress, uint32_t* FreeSize, uint32_t FreeType);
uint32_t __stdcall xk_NtQueryVirtualMemory(uint32_t BaseAddress, X_MEMORY_BASIC_INFORMATION* Buffer);
uint32_t __stdcall xk_ExAllocatePoolWithTag(uint32_t NumberOfBytes, uint32_t Tag);
void __stdcall xk_ExFreePool(uint32_t P);
uint32_t __stdcall xk_ExQueryPoolBlockSize(uint32_t PoolBlock);
}

namespace {

constexpr uint32_t kInvalidParameter = 0xC000000D;
constexpr uint32_t kNoMemory = 0xC0000017;
// Commit, reserve and the do-not-zero bit go into allocation types; decommit and release go into
// free types.
constexpr uint32_t kCommit = 0x1000, kReserve = 0x2000, kDecommit = 0x4000, kRelease = 0x8000, kNoZero = 0x800000;

// Guest and host addresses are the same numbers in this process, so no offset is added.
uint8_t* host(uint32_t a) { return (uint8_t*)(uintptr_t)a; }

bool all_bytes(uint32_t a, uint32_t n, uint8_t v)
{
    return std::all_of(host(a), host(a) + n, [v](uint8_t b) { return b == v; });
}

// Starts each test from an empty memory map, which is why the tests can expect exact addresses
// instead of just valid ones.
class Mm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The static's initializer runs once, at the first test, so the windows are set up a
        // single time; later tests only reset the bookkeeping.
        static bool ready = (mm_init(), true);
        (void)ready;
        mm_reset_for_tests();
    }
};

// The status together with base and size as the routine left them, since both are in and out
// parameters.
struct VAlloc {
    uint32_t status, base, size;
};

// The result holds the caller's base and size unless the routine rewrites them, so a test can also
// check that a refused call left them alone. The default protect of 4 is read-write.
VAlloc valloc(uint32_t base, uint32_t size, uint32_t type, uint32_t protect = 4)
{
    VAlloc r{0, base, size};
    r.status = xk_NtAllocateVirtualMemory(&r.base, 0, &r.size, type, protect);
    return r;
}

VAlloc vfree(uint32_t base, uint32_t size, uint32_t type)
{
    VAlloc r{0, base, size};
    r.status = xk_NtFreeVirtualMemory(&r.base, &r.size, type);
    return r;
}

X_MEMORY_BASIC_INFORMATION vquery(uint32_t a)
{
    X_MEMORY_BASIC_INFORMATION q;
    // A field the routine forgets keeps 0xEE bytes and fails the comparison in expect_query.
    memset(&q, 0xEE, sizeof q);
    EXPECT_EQ(xk_NtQueryVirtualMemory(a, &q), 0u) << std::hex << a;
    return q;
}

// The messages (without the line head) of the lines logged since the last look
// that begin with `prefix`.
std::vector<std::string> messages(LogCapture& log, const std::string& prefix)
{
    std::vector<std::string> out;
    // lines_with reads the log forward, so lines that do not match are consumed too and a later
    // call cannot find them.
    for (const std::string& l : log.lines_with(prefix)) {
        size_t at = l.find("] ");
        std::string msg = at == std::string::npos ? l : l.substr(at + 2);
        // The search above finds the text anywhere in the line; this keeps only messages that
        // start with it. An empty prefix keeps them all.
        if (msg.compare(0, prefix.size(), prefix) == 0) out.push_back(msg);
    }
    return out;
}

// Compares all seven words at once. The initializers in the tests follow the printed order: base,
// allocation base, allocation protect, region size, state, protect, type.
void expect_query(uint32_t a, const X_MEMORY_BASIC_INFORMATION& want)
{
    X_MEMORY_BASIC_INFORMATION q = vquery(a);
    EXPECT_EQ(memcmp(&q, &want, sizeof q), 0)
        << std::hex << "query " << a << ": base " << q.BaseAddress << " alloc " << q.AllocationBase << " aprot "
        << q.AllocationProtect << " size " << q.RegionSize << " state " << q.State << " prot " << q.Protect
        << " type " << q.Type;
}

TEST_F(Mm, WindowsAreCommittedReadWriteAndBackToBack)
{
    for (uint32_t base : {0x80000000u, 0x88000000u}) {
        MEMORY_BASIC_INFORMATION mbi;
        ASSERT_NE(VirtualQuery(host(base), &mbi, sizeof mbi), 0u);
        // Each window is its own host allocation of 128 MiB, the second starting where the first
        // ends. A region size equal to the whole window shows that state and protection are
        // uniform across it.
        EXPECT_EQ((uintptr_t)mbi.AllocationBase, base);
        EXPECT_EQ(mbi.State, (DWORD)MEM_COMMIT);
        EXPECT_EQ(mbi.Protect, (DWORD)PAGE_READWRITE);
        EXPECT_EQ(mbi.RegionSize, 0x8000000u);
    }
}

// The GPU model's dirty tracking reads the lower window's write watch: the
// writes of title code into contiguous memory must show there, and memory that
// lives in the upper window must not be watched at all.
TEST_F(Mm, WritesShowInTheLowerWindowsWriteWatchOnly)
{
    // Forgets the writes made so far, so the later count covers only this test. Zero means
    // success, which also proves that the window was reserved with write watching.
    ASSERT_EQ(ResetWriteWatch(host(0x80000000), 0x8000000), 0u);
    uint32_t contig = xk_MmAllocateContiguousMemory(0x3000);
    VAlloc v = valloc(0, 0x1000, kCommit | kReserve);
    uint32_t pool = xk_ExAllocatePoolWithTag(64, 0);
    ASSERT_NE(contig, 0u);
    ASSERT_EQ(v.status, 0u);
    ASSERT_GE(v.base, 0x88000000u);
    ASSERT_GE(pool, 0x88000000u);
    // Touches the second page of the contiguous block. The other two writes go to the upper window
    // and must not be reported.
    host(contig + 0x1000)[5] = 1;
    host(v.base)[7] = 2;
    host(pool)[0] = 3;

    void* pages[16];
    ULONG_PTR count = 16;
    ULONG gran = 0;
    ASSERT_EQ(GetWriteWatch(WRITE_WATCH_FLAG_RESET, host(0x80000000), 0x8000000, pages, &count, &gran), 0u);
    // Exactly one page: the allocations themselves, including the pool header, must not have
    // written to the lower window either.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(pages[0], host(contig + 0x1000));
    count = 16;
    // The call fails on memory that was not reserved with write watching, and that failure is what
    // is wanted for the upper window.
    EXPECT_NE(GetWriteWatch(0, host(0x88000000), 0x8000000, pages, &count, &gran), 0u);
}

// Selects which entry point a row uses. LOW_FIRST calls the shared allocator directly, searching
// from the bottom with bounds that MmAllocateSystemMemory does not accept.
enum Kind { CONTIG, CONTIG_EX, SYSTEM, LOW_FIRST };

// lo and hi are physical addresses, hi being the last byte allowed, while want is a guest address,
// 0x80000000 higher. A want of 0 means that the request must fail.
struct AllocCase {
    const char* what;
    Kind kind;
    uint32_t size, lo, hi, align;
    uint32_t want;
};

// Top-down requests end at the highest allowed page and then round down to the alignment: 1 MiB +
// 1 takes 0x101000 bytes, the last start is 0x7EFF000, and 1 MiB alignment gives 0x7E00000. The
// first 64 KiB and the 128 KiB from 0x3FE0000 to 0x3FFFFFF are reserved, so the longest free run
// is the 64 MiB above them. That is why 0x4000000 fits at 0x84000000 and one more page does not.
const AllocCase kAllocCases[] = {
    {"first contiguous page is the top of the lower window", CONTIG, 0x1000, 0, 0, 0, 0x87FFF000},
    {"size rounds up to pages", CONTIG, 0x1801, 0, 0, 0, 0x87FFE000},
    {"size 0 is refused", CONTIG, 0, 0, 0, 0, 0},
    {"a size near 4 GiB does not wrap", CONTIG, 0xFFFFF001, 0, 0, 0, 0},
    {"system memory starts above the reserved 64 KiB", SYSTEM, 0x1000, 0, 0, 0, 0x80010000},
    {"system memory of an odd size", SYSTEM, 0x2001, 0, 0, 0, 0x80010000},
    {"highest 0xFFFFFFFF stays in the lower window", CONTIG_EX, 0x1000, 0, 0xFFFFFFFF, 0, 0x87FFF000},
    {"highest in the upper window is clamped", CONTIG_EX, 0x1000, 0, 0x0FFFFFFF, 0x1000, 0x87FFF000},
    {"highest 0 means no bound", CONTIG_EX, 0x1000, 0, 0, 0, 0x87FFF000},
    {"64 KiB alignment", CONTIG_EX, 0x1000, 0, 0xFFFFFFFF, 0x10000, 0x87FF0000},
    {"alignment below a page is a page", CONTIG_EX, 0x1000, 0, 0xFFFFFFFF, 0x800, 0x87FFF000},
    {"1 MiB alignment of a 1 MiB + 1 request", CONTIG_EX, 0x100001, 0, 0xFFFFFFFF, 0x100000, 0x87E00000},
    {"highest below 16 MiB", CONTIG_EX, 0x2000, 0, 0xFFFFFF, 0, 0x80FFE000},
    {"highest not at a page end", CONTIG_EX, 0x1000, 0, 0x1000FFE, 0, 0x80FFF000},
    {"inside 16 to 32 MiB", CONTIG_EX, 0x3000, 0x1000000, 0x1FFFFFF, 0, 0x81FFD000},
    {"the GPU instance reserve is skipped", CONTIG_EX, 0x1000, 0, 0x3FFFFFF, 0, 0x83FDF000},
    {"fits above the reserve inside the bounds", CONTIG_EX, 0x30000, 0x3FD0000, 0x403FFFF, 0, 0x84010000},
    {"fits only across the reserve", CONTIG_EX, 0x50000, 0x3FD0000, 0x403FFFF, 0, 0},
    {"lowest above highest", CONTIG_EX, 0x1000, 0x5000000, 0x4FFFFFF, 0, 0},
    {"the largest free run of the lower window", CONTIG_EX, 0x4000000, 0, 0xFFFFFFFF, 0, 0x84000000},
    {"one page more than the largest run", CONTIG_EX, 0x4001000, 0, 0xFFFFFFFF, 0, 0},
    {"the whole lower window", CONTIG_EX, 0x8000000, 0, 0xFFFFFFFF, 0, 0},
    {"bottom-up from an unaligned lowest address", LOW_FIRST, 0x1000, 0x12345, 0, 0, 0x80013000},
    {"bottom-up with 128 KiB alignment", LOW_FIRST, 0x1000, 0, 0, 0x20000, 0x80020000},
    {"bottom-up past the reserve", LOW_FIRST, 0x30000, 0x3FC0000, 0, 0, 0x84000000},
};

TEST_F(Mm, ContiguousAndSystemRequestsFromAFreshState)
{
    for (const AllocCase& c : kAllocCases) {
        SCOPED_TRACE(c.what);
        // Each row needs an empty map, as an earlier row's block would shift the expected address.
        mm_reset_for_tests();
        LogCapture log;
        uint32_t got = 0;
        switch (c.kind) {
        case CONTIG: got = xk_MmAllocateContiguousMemory(c.size); break;
        case CONTIG_EX: got = xk_MmAllocateContiguousMemoryEx(c.size, c.lo, c.hi, c.align, 4); break;
        case SYSTEM: got = xk_MmAllocateSystemMemory(c.size, 4); break;
        case LOW_FIRST: got = mm_contig_alloc(c.size, c.align, c.lo, c.hi, false); break;
        }
        EXPECT_EQ(got, c.want) << std::hex << got;
        auto failed = log.lines_with("mm: contiguous request");
        if (c.want) {
            // Both size queries answer in whole pages: a request of 0x1801 bytes is held and
            // reported as 0x2000.
            uint32_t rounded = (c.size + 0xFFF) & ~0xFFFu;
            EXPECT_EQ(xk_MmQueryAllocationSize(got), rounded);
            EXPECT_EQ(mm_contig_size(got), rounded);
            EXPECT_TRUE(failed.empty());
        } else {
            ASSERT_EQ(failed.size(), 1u);
            char want[128];
            // The message shows the bound after clamping: 0 and anything past the lower window are
            // logged as 7ffffff, while a bound inside the window is logged as given.
            uint32_t hi = c.kind == CONTIG_EX && c.hi >= 1 && c.hi <= 0x7FFFFFF ? c.hi : 0x7FFFFFF;
            // The alignment is logged as the caller passed it, even if it is 0; the plain
            // contiguous call asks for one page.
            uint32_t align = c.kind == CONTIG_EX ? c.align : 0x1000;
            snprintf(want, sizeof want, "mm: contiguous request size %x align %x range %x-%x failed", c.size, align,
                     c.lo, hi);
            EXPECT_NE(failed[0].find(want), std::string::npos) << failed[0];
        }
    }
}

TEST_F(Mm, FreeingTakesOnlyABlockStart)
{
    uint32_t a = xk_MmAllocateContiguousMemory(0x1000);
    // Placed directly below the first block: 0x87FFF000 - 0x2000 = 0x87FFD000.
    uint32_t b = xk_MmAllocateContiguousMemory(0x2000);
    ASSERT_EQ(a, 0x87FFF000u);
    ASSERT_EQ(b, 0x87FFD000u);
    // Neither an address inside a block nor one outside guest RAM may free anything. The next
    // request lands below b, at 0x87FFC000, which shows that all three pages are still held.
    xk_MmFreeContiguousMemory(b + 0x1000);
    xk_MmFreeContiguousMemory(0x12345000);
    EXPECT_EQ(xk_MmQueryAllocationSize(b), 0x2000u);
    EXPECT_EQ(xk_MmAllocateContiguousMemory(0x1000), 0x87FFC000u);
    xk_MmFreeContiguousMemory(a);
    EXPECT_EQ(xk_MmQueryAllocationSize(a), 0u);
    // The highest free page is taken first, so the page just freed comes back.
    EXPECT_EQ(xk_MmAllocateContiguousMemory(0x1000), a);

    uint32_t s = xk_MmAllocateSystemMemory(0x2001, 4);
    EXPECT_EQ(xk_MmFreeSystemMemory(s + 0x1000, 0), 0u);
    // The result is the number of pages freed: 0x2001 bytes took 3. An inner address and a
    // repeated free both answer 0.
    EXPECT_EQ(xk_MmFreeSystemMemory(s, 0x2001), 3u);
    EXPECT_EQ(xk_MmFreeSystemMemory(s, 0x2001), 0u);

    // The contiguous frees leave virtual blocks alone.
    VAlloc v = valloc(0, 0x1000, kReserve);
    xk_MmFreeContiguousMemory(v.base);
    EXPECT_EQ(xk_MmFreeSystemMemory(v.base, 0x1000), 0u);
    // A virtual block holds whole 64 KiB units, so one reserved page reports 0x10000.
    EXPECT_EQ(xk_MmQueryAllocationSize(v.base), 0x10000u);
}

TEST_F(Mm, SystemMemoryIsZeroedAndContiguousMemoryIsNot)
{
    // Dirties more than the request will take, so the checks show both that the block is cleared
    // and that clearing stops at its end.
    memset(host(0x80010000), 0xAB, 0x4000);
    memset(host(0x87FFF000), 0xCD, 0x1000);
    // 0x1801 bytes round up to two pages; all of both must be zero, including the part past the
    // requested size.
    ASSERT_EQ(xk_MmAllocateSystemMemory(0x1801, 4), 0x80010000u);
    EXPECT_TRUE(all_bytes(0x80010000, 0x2000, 0));
    EXPECT_TRUE(all_bytes(0x80012000, 0x2000, 0xAB));
    ASSERT_EQ(xk_MmAllocateContiguousMemory(0x1000), 0x87FFF000u);
    // Contiguous memory comes back with its old content.
    EXPECT_TRUE(all_bytes(0x87FFF000, 0x1000, 0xCD));
}

TEST_F(Mm, PhysicalAddressesAndTheBoundedNonRamLog)
{
    // Addresses starting with 8 or F keep their low 28 bits, so 0x8FFFFFFF gives 0x0FFFFFFF. The
    // logged rows keep only 26: 0x7FFFFFFF gives 0x03FFFFFF.
    struct {
        uint32_t va, pa;
        bool logs;
    } cases[] = {
        {0x80123456, 0x00123456, false}, {0x88000010, 0x08000010, false}, {0x8FFFFFFF, 0x0FFFFFFF, false},
        {0xFD000000, 0x0D000000, false}, {0xF0000000, 0x00000000, false}, {0x00123456, 0x00123456, true},
        {0x12345678, 0x02345678, true},  {0x7FFFFFFF, 0x03FFFFFF, true},  {0x90000000, 0x00000000, true},
    };
    LogCapture log;
    for (auto& c : cases) {
        EXPECT_EQ(xk_MmGetPhysicalAddress(c.va), c.pa) << std::hex << c.va;
        auto lines = log.lines_with("MmGetPhysicalAddress on non-RAM address");
        ASSERT_EQ(lines.size(), c.logs ? 1u : 0u) << std::hex << c.va;
        if (c.logs) {
            char want[64];
            snprintf(want, sizeof want, "non-RAM address %08x (caller ", c.va);
            EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        }
    }
    // The four logged rows above have used part of the limit of 16, so 20 more calls add 12 lines.
    // This holds only if the limit is unused when the test starts.
    for (int i = 0; i < 20; i++) xk_MmGetPhysicalAddress(0x1000);
    EXPECT_EQ(log.lines_with("MmGetPhysicalAddress on non-RAM").size(), 12u);  // 16 in all
}

TEST_F(Mm, StatisticsAnswerInTheConsoleLayout)
{
    X_MM_STATISTICS s;
    memset(&s, 0xEE, sizeof s);
    // The caller must state the structure size before the call; the other fields are output.
    s.Length = 36;
    ASSERT_EQ(xk_MmQueryStatistics(&s), 0u);
    // 0x8000 pages are 128 MiB. Taking off 16 pages for the first 64 KiB and 32 for the GPU
    // reserve leaves 0x7FD0 available.
    const X_MM_STATISTICS fresh = {36, 0x8000, 0x7FD0, 0, 0, 0, 0, 64, 1200};
    EXPECT_EQ(memcmp(&s, &fresh, sizeof s), 0);

    VAlloc v = valloc(0, 0x1800, kCommit | kReserve);
    ASSERT_EQ(v.status, 0u);
    ASSERT_NE(xk_MmAllocateContiguousMemory(0x3000), 0u);
    ASSERT_EQ(xk_MmQueryStatistics(&s), 0u);
    // The virtual request commits two pages but takes a whole 64 KiB block, so it costs 16 pages
    // and counts 0x2000 committed and 0x10000 reserved. The contiguous block costs 3 more.
    const X_MM_STATISTICS used = {36, 0x8000, 0x7FD0 - 16 - 3, 0x2000, 0x10000, 0, 0, 64, 1200};
    EXPECT_EQ(memcmp(&s, &used, sizeof s), 0) << std::hex << s.AvailablePages;

    // More in use than the lower window holds leaves nothing available.
    ASSERT_EQ(valloc(0, 0x7FF0000, kReserve).status, 0u);
    ASSERT_EQ(xk_MmQueryStatistics(&s), 0u);
    EXPECT_EQ(s.AvailablePages, 0u);
    EXPECT_EQ(s.VirtualMemoryBytesReserved, 0x8000000u);

    // A buffer that is not the console's layout is refused without a write.
    for (uint32_t len : {0u, 32u, 35u, 37u, 40u}) {
        // 40 bytes, one word more than the 36-byte layout, so a write past the layout is caught as
        // well as one inside it.
        struct {
            uint32_t words[8];
            uint32_t canary[2];
        } b;
        memset(&b, 0xA5, sizeof b);
        b.words[0] = len;
        EXPECT_EQ(xk_MmQueryStatistics((X_MM_STATISTICS*)&b), kInvalidParameter) << len;
        EXPECT_EQ(b.words[0], len);
        // Checks everything after the length word, up to the end of b.
        EXPECT_TRUE(std::all_of((uint8_t*)&b.words[1], (uint8_t*)(&b + 1), [](uint8_t x) { return x == 0xA5; }))
            << len;
    }
    EXPECT_EQ(xk_MmQueryStatistics(nullptr), kInvalidParameter);
}

TEST_F(Mm, GpuInstanceClaimIsFixedAndLogged)
{
    LogCapture log;
    uint32_t pad = 0;
    // The address does not depend on the size asked for, and the padding is the 64 KiB from there
    // to the end of the reserve.
    EXPECT_EQ(xk_MmClaimGpuInstanceMemory(0x5000, &pad), 0x83FF0000u);
    EXPECT_EQ(pad, 0x10000u);
    // The padding pointer may be null; the address is still answered.
    EXPECT_EQ(xk_MmClaimGpuInstanceMemory(0x1000, nullptr), 0x83FF0000u);
    auto lines = log.lines_with("MmClaimGpuInstanceMemory(");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("MmClaimGpuInstanceMemory(5000) -> 83ff0000"), std::string::npos);
    // The claimed memory is the reserve that no allocation may take.
    EXPECT_EQ(xk_MmAllocateContiguousMemoryEx(0x1000, 0x3FE0000, 0x3FFFFFF, 0, 4), 0u);
}

TEST_F(Mm, KernelStacksAreHostMemoryAndOnlyTheirOwnAreReleased)
{
    uint32_t end = xk_MmCreateKernelStack(0x3000, 0);
    ASSERT_NE(end, 0u);
    // The routine returns the high end, as a stack grows downwards; the lowest byte lies one stack
    // size below it.
    uint32_t limit = end - 0x3000;
    // Writing the full range shows that every page of the stack is usable.
    memset(host(limit), 0x5A, 0x3000);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_NE(VirtualQuery(host(limit), &mbi, sizeof mbi), 0u);
    // The limit is the start of its own host allocation, the address that a release needs.
    EXPECT_EQ((uintptr_t)mbi.AllocationBase, limit);

    // A stack limit that is not one of ours frees nothing.
    void* other = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(other, nullptr);
    // Passes the bounds of a valid host allocation that the kernel did not create; it must still
    // be committed afterwards.
    xk_MmDeleteKernelStack((uint32_t)(uintptr_t)other + 0x1000, (uint32_t)(uintptr_t)other);
    ASSERT_NE(VirtualQuery(other, &mbi, sizeof mbi), 0u);
    EXPECT_EQ(mbi.State, (DWORD)MEM_COMMIT);
    VirtualFree(other, 0, MEM_RELEASE);

    xk_MmDeleteKernelStack(end, limit);
    ASSERT_NE(VirtualQuery(host(limit), &mbi, sizeof mbi), 0u);
    EXPECT_EQ(mbi.State, (DWORD)MEM_FREE);
    // The stack is no longer known after its release, so a repeated delete must return without
    // effect.
    xk_MmDeleteKernelStack(end, limit);

    EXPECT_EQ(xk_MmCreateKernelStack(0, 0), 0u);
}

TEST_F(Mm, AddressProtectAnswersReadWriteForGuestRam)
{
    for (uint32_t a : {0x80000000u, 0x83FF0000u, 0x88000000u, 0x8FFFFFFFu}) EXPECT_EQ(xk_MmQueryAddressProtect(a), 4u);
    uint32_t local = 0;
    // Outside guest RAM the host's own page protection is answered, here for this thread's stack.
    EXPECT_EQ(xk_MmQueryAddressProtect((uint32_t)(uintptr_t)&local), (uint32_t)PAGE_READWRITE);
    void* ro = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    // An address inside a page gives the protection of that page.
    EXPECT_EQ(xk_MmQueryAddressProtect((uint32_t)(uintptr_t)ro + 0x10), (uint32_t)PAGE_READONLY);
    VirtualFree(ro, 0, MEM_RELEASE);
}

TEST_F(Mm, VirtualBlocksGoToTheUpperWindowAndCommitZeroes)
{
    // Old content in the window, so zeroing on commit can be told apart from memory that was zero
    // anyway.
    memset(host(0x88000000), 0x77, 0x20000);
    // Commits two pages, and the returned size is those 0x2000 bytes, but the block behind them is
    // a full 64 KiB. The allocation size below therefore reports 0x10000, and only for the address
    // where the block starts.
    VAlloc v = valloc(0, 0x1800, kCommit | kReserve);
    ASSERT_EQ(v.status, 0u);
    EXPECT_EQ(v.base, 0x88000000u);
    EXPECT_EQ(v.size, 0x2000u);
    EXPECT_TRUE(all_bytes(0x88000000, 0x2000, 0));
    EXPECT_TRUE(all_bytes(0x88002000, 0xE000, 0x77));  // reserved only
    EXPECT_EQ(xk_MmQueryAllocationSize(0x88000000), 0x10000u);
    EXPECT_EQ(xk_MmQueryAllocationSize(0x88001000), 0u);
    // The query rounds down to a page and extends to where the state changes: two committed pages,
    // then 0x10000 - 0x2000 = 0xE000 reserved bytes with protect 0.
    expect_query(0x88000123, {0x88000000, 0x88000000, 4, 0x2000, 0x1000, 4, 0x20000});
    expect_query(0x88002000, {0x88002000, 0x88000000, 4, 0xE000, 0x2000, 0, 0x20000});

    VAlloc r = valloc(0, 0x10001, kReserve, 0);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.base, 0x88010000u);
    // One byte over 64 KiB: the returned size is rounded to pages, 0x11000, while the block takes
    // two 64 KiB units.
    EXPECT_EQ(r.size, 0x11000u);
    EXPECT_EQ(xk_MmQueryAllocationSize(r.base), 0x20000u);
    expect_query(r.base, {r.base, r.base, 0, 0x20000, 0x2000, 0, 0x20000});

    // Committing later zeroes only what was not committed yet, and the
    // do-not-zero bit keeps the content.
    memset(host(r.base), 0x11, 0x20000);
    ASSERT_EQ(valloc(r.base + 0x1000, 0x1000, kCommit, 0).status, 0u);
    EXPECT_TRUE(all_bytes(r.base + 0x1000, 0x1000, 0));
    memset(host(r.base + 0x1000), 0x22, 0x1000);
    // The range 0x800 to 0x2800 touches pages 0, 1 and 2, so the base moves down and the size
    // becomes 0x3000. Page 1 was committed before and must keep its 0x22 bytes.
    VAlloc c = valloc(r.base + 0x0800, 0x2000, kCommit, 0);
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(c.base, r.base);
    EXPECT_EQ(c.size, 0x3000u);
    EXPECT_TRUE(all_bytes(r.base, 0x1000, 0));
    EXPECT_TRUE(all_bytes(r.base + 0x1000, 0x1000, 0x22));
    EXPECT_TRUE(all_bytes(r.base + 0x2000, 0x1000, 0));
    ASSERT_EQ(valloc(r.base + 0x3000, 0x2000, kCommit | kNoZero, 0).status, 0u);
    EXPECT_TRUE(all_bytes(r.base + 0x3000, 0x2000, 0x11));
    // A block with protect 0 reports its committed pages read-write.
    expect_query(r.base + 0x4000, {r.base + 0x4000, r.base, 0, 0x1000, 0x1000, 4, 0x20000});
    // From page 5 to the end of the block: 0x20000 - 0x5000 = 0x1B000.
    expect_query(r.base + 0x5000, {r.base + 0x5000, r.base, 0, 0x1B000, 0x2000, 0, 0x20000});

    // Guest RAM outside any block reads as one committed read-write page.
    expect_query(0x80005678, {0x80005000, 0x80005000, 0, 0x1000, 0x1000, 4, 0x20000});
    // Contiguous memory is not a virtual block, so the query treats it like any other guest RAM
    // and answers one page, not the allocation's full extent.
    uint32_t contig = xk_MmAllocateContiguousMemory(0x4000);
    expect_query(contig + 0x2000, {contig + 0x2000, contig + 0x2000, 0, 0x1000, 0x1000, 4, 0x20000});
}

TEST_F(Mm, VirtualRequestsAtAGivenAddress)
{
    // A request that succeeds here answers the whole new block: 0x80205000 with 0x2000 bytes
    // becomes 0x80200000 with 0x10000. A refused one must leave base and size as they were passed
    // in.
    struct Case {
        const char* what;
        uint32_t base, size, type;
        uint32_t status, out_base, out_size;
    } cases[] = {
        {"a free place in the lower window", 0x80100000, 0x1000, kCommit, 0, 0x80100000, 0x10000},
        {"unaligned base and end widen to 64 KiB", 0x80205000, 0x2000, kCommit | kReserve, 0, 0x80200000, 0x10000},
        {"crossing a 64 KiB line", 0x8030F800, 0x1000, kReserve, 0, 0x80300000, 0x20000},
        {"the upper window", 0x89000000, 0x30000, kReserve, 0, 0x89000000, 0x30000},
        {"over the reserved first 64 KiB", 0x8000F000, 0x1000, kReserve, kNoMemory, 0x8000F000, 0x1000},
        {"over the GPU instance reserve", 0x83FF0000, 0x1000, kReserve, kNoMemory, 0x83FF0000, 0x1000},
        {"below the windows", 0x10000000, 0x1000, kReserve, kNoMemory, 0x10000000, 0x1000},
        {"above the windows", 0x90000000, 0x1000, kReserve, kNoMemory, 0x90000000, 0x1000},
        {"running past the upper window", 0x8FFF8000, 0x10000, kReserve, kNoMemory, 0x8FFF8000, 0x10000},
        {"a size that would wrap", 0x88000000, 0xFFFFFFFF, kReserve, kNoMemory, 0x88000000, 0xFFFFFFFF},
        {"size 0", 0x88000000, 0, kReserve, kInvalidParameter, 0x88000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case an empty map, so only the reserved ranges can stand in its way.
        mm_reset_for_tests();
        VAlloc v = valloc(c.base, c.size, c.type);
        EXPECT_EQ(v.status, c.status) << std::hex << v.status;
        EXPECT_EQ(v.base, c.out_base) << std::hex << v.base;
        EXPECT_EQ(v.size, c.out_size) << std::hex << v.size;
        if (c.status == 0) {
            EXPECT_EQ(xk_MmQueryAllocationSize(c.out_base), c.out_size);
        }
    }

    // Only the pages asked for are committed in a new block.
    mm_reset_for_tests();
    // Committing at a free place also reserves the block around it. The 64 KiB split into 0x5000
    // reserved, 0x2000 committed and 0x9000 reserved.
    ASSERT_EQ(valloc(0x80205000, 0x2000, kCommit).status, 0u);
    expect_query(0x80200000, {0x80200000, 0x80200000, 4, 0x5000, 0x2000, 0, 0x20000});
    expect_query(0x80205000, {0x80205000, 0x80200000, 4, 0x2000, 0x1000, 4, 0x20000});
    expect_query(0x80207000, {0x80207000, 0x80200000, 4, 0x9000, 0x2000, 0, 0x20000});
    // Inside a block: the pages are answered; running past its end is refused.
    VAlloc in = valloc(0x8020F800, 0x800, kCommit);
    EXPECT_EQ(in.status, 0u);
    // Inside an existing block the answer is the page range touched, not the block: 0x8020F800
    // with 0x800 bytes lies in the last page.
    EXPECT_EQ(in.base, 0x8020F000u);
    EXPECT_EQ(in.size, 0x1000u);
    VAlloc past = valloc(0x8020F800, 0x1000, kCommit);
    // The end, 0x80210800, lies past the block's end at 0x80210000. Base and size come back
    // rounded to pages even though the call fails, unlike in the kNoMemory cases above.
    EXPECT_EQ(past.status, kInvalidParameter);
    EXPECT_EQ(past.base, 0x8020F000u);
    EXPECT_EQ(past.size, 0x2000u);
    // The refused call leaves the last page's state as the earlier commit set it.
    expect_query(0x8020F000, {0x8020F000, 0x80200000, 4, 0x1000, 0x1000, 4, 0x20000});
    // Neither a block nor free: contiguous memory cannot be taken over.
    uint32_t contig = xk_MmAllocateContiguousMemory(0x1000);
    EXPECT_EQ(valloc(contig, 0x1000, kCommit).status, kNoMemory);

    uint32_t base = 0, size = 0x1000;
    // Both pointers are required, since base and size are read as well as written.
    EXPECT_EQ(xk_NtAllocateVirtualMemory(nullptr, 0, &size, kReserve, 4), kInvalidParameter);
    EXPECT_EQ(xk_NtAllocateVirtualMemory(&base, 0, nullptr, kReserve, 4), kInvalidParameter);
}

TEST_F(Mm, FreeingVirtualMemory)
{
    VAlloc v = valloc(0, 0x20000, kCommit | kReserve);
    ASSERT_EQ(v.base, 0x88000000u);

    // Neither bit: nothing happens.
    VAlloc n = vfree(0x88003000, 0x1000, 0);
    EXPECT_EQ(n.status, 0u);
    // Success without a change: all 0x20000 bytes are still one committed region.
    expect_query(0x88000000, {0x88000000, 0x88000000, 4, 0x20000, 0x1000, 4, 0x20000});

    // Decommit with a size, then to the block's end.
    memset(host(0x88000000), 0x33, 0x20000);
    // 0x88003456 to 0x88004457 touches two pages, so 0x2000 bytes are decommitted and the block
    // falls into three regions.
    EXPECT_EQ(vfree(0x88003456, 0x1001, kDecommit).status, 0u);
    expect_query(0x88000000, {0x88000000, 0x88000000, 4, 0x3000, 0x1000, 4, 0x20000});
    expect_query(0x88003000, {0x88003000, 0x88000000, 4, 0x2000, 0x2000, 0, 0x20000});
    expect_query(0x88005000, {0x88005000, 0x88000000, 4, 0x1B000, 0x1000, 4, 0x20000});
    EXPECT_TRUE(all_bytes(0x88003000, 0x1000, 0x33));  // content stays
    // A size of 0 means from this address to the end of the block, here 0x10000 bytes.
    EXPECT_EQ(vfree(0x88010000, 0, kDecommit).status, 0u);
    expect_query(0x88010000, {0x88010000, 0x88000000, 4, 0x10000, 0x2000, 0, 0x20000});
    // An oversized length must stop at the block's end without wrapping: 0x88020000 - 0x88008000 =
    // 0x18000 bytes become reserved, and 0x3000 committed bytes remain before them.
    EXPECT_EQ(vfree(0x88008000, 0xFFFFFFFF, kDecommit).status, 0u);
    expect_query(0x88005000, {0x88005000, 0x88000000, 4, 0x3000, 0x1000, 4, 0x20000});
    expect_query(0x88008000, {0x88008000, 0x88000000, 4, 0x18000, 0x2000, 0, 0x20000});

    // Release from anywhere inside takes the whole block.
    VAlloc r = vfree(0x8801F000, 0x1000, kRelease);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.base, 0x88000000u);
    EXPECT_EQ(r.size, 0x20000u);
    EXPECT_EQ(xk_MmQueryAllocationSize(0x88000000), 0u);
    // With the block gone the address reads as plain guest RAM, with no allocation protect.
    expect_query(0x88000000, {0x88000000, 0x88000000, 0, 0x1000, 0x1000, 4, 0x20000});
    // The same range can be reserved again, so the release returned all of it, decommitted parts
    // included.
    EXPECT_EQ(valloc(0, 0x20000, kReserve).base, 0x88000000u);

    // Refused because no block holds the address, once inside the upper window and once outside
    // guest RAM.
    EXPECT_EQ(vfree(0x8A000000, 0x1000, kRelease).status, kInvalidParameter);
    EXPECT_EQ(vfree(0x00400000, 0x1000, kRelease).status, kInvalidParameter);
    uint32_t base = 0x88000000;
    // The size pointer may be null for a release, while the base pointer is required.
    EXPECT_EQ(xk_NtFreeVirtualMemory(&base, nullptr, kRelease), 0u);
    EXPECT_EQ(xk_NtFreeVirtualMemory(nullptr, nullptr, kRelease), kInvalidParameter);
}

TEST_F(Mm, QueriesOutsideGuestRamAreTheHostsAnswer)
{
    void* p = VirtualAlloc(nullptr, 0x3000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    uint32_t a = (uint32_t)(uintptr_t)p;
    // The answer starts at the page holding the address and covers the rest of the allocation,
    // 0x3000 - 0x1000. Here the type is the host's MEM_PRIVATE, not the 0x20000 written out for
    // guest RAM.
    expect_query(a + 0x1234, {a + 0x1000, a, PAGE_READWRITE, 0x2000, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE});
    VirtualFree(p, 0, MEM_RELEASE);
    EXPECT_EQ(xk_NtQueryVirtualMemory(0x88000000, nullptr), kInvalidParameter);
}

TEST_F(Mm, VirtualExhaustionFallsBackThenFailsWithBoundedSummaries)
{
    LogCapture log;
    // Takes the upper window in one block, so the requests after it must fall back.
    VAlloc upper = valloc(0, 0x8000000, kReserve);
    ASSERT_EQ(upper.status, 0u);
    EXPECT_EQ(upper.base, 0x88000000u);
    auto big = log.lines_with("NtAllocateVirtualMemory big:");
    ASSERT_EQ(big.size(), 1u);
    EXPECT_NE(big[0].find("big: base 00000000 size 8000000 type 2000 -> 00000000 88000000 caller "), std::string::npos)
        << big[0];
    // The upper window is full: the lower one serves, bottom-up.
    EXPECT_EQ(valloc(0, 0x1000, kReserve).base, 0x80010000u);
    // 0x80020000 + 0x3FC0000 = 0x83FE0000, exactly where the reserve starts, so the next block has
    // to begin behind it at 0x84000000.
    EXPECT_EQ(valloc(0, 0x3FC0000, kReserve).base, 0x80020000u);  // up to the GPU reserve
    EXPECT_EQ(valloc(0, 0x10000, kReserve).base, 0x84000000u);
    // Less than 64 MiB remains in one piece, so each of these fails. Seven failures against five
    // summaries show that the logging is bounded.
    for (int i = 0; i < 7; i++) {
        VAlloc f = valloc(0, 0x4000000, kReserve);
        EXPECT_EQ(f.status, kNoMemory);
        EXPECT_EQ(f.base, 0u);
    }
    // Five summaries, each with the blocks of 1 MiB or more.
    std::vector<std::string> m = messages(log, "");
    // The four blocks are 131072 + 65280 + 64 + 64 = 196480 KB. The first 64 KB and the 128 KB GPU
    // reserve bring the total in use to 196672 KB. The two 64 KB blocks are counted but too small
    // to be listed.
    const std::vector<std::string> summary = {
        "mm: NtAllocateVirtualMemory failed - 196672 KB of 262144 KB in use: contiguous 0 KB, virtual reserved "
        "196480 KB (committed 0 KB), 4 vblocks",
        "   vblock 80020000 size 65280 KB committed 0 KB",
        "   vblock 88000000 size 131072 KB committed 0 KB",
    };
    // Every request of 4 MiB or more is logged, failed or not.
    auto big_end = std::stable_partition(m.begin(), m.end(), [](const std::string& l) {
        return l.compare(0, 28, "NtAllocateVirtualMemory big:") == 0;
    });
    // The seven failed requests and the 0x3FC0000 one before them. The line for the first, 128 MiB
    // request was consumed by the check above.
    EXPECT_EQ(big_end - m.begin(), 8);
    m.erase(m.begin(), big_end);
    // Five summaries of three lines each, which is why the loop below compares with i % 3.
    ASSERT_EQ(m.size(), 15u);
    for (size_t i = 0; i < m.size(); i++) EXPECT_EQ(m[i], summary[i % 3]);
    EXPECT_EQ(valloc(0, 0xFFFFFFFF, kReserve).status, kNoMemory);

    // The first failing contiguous request also lists what holds the first 16 MiB.
    EXPECT_EQ(xk_MmAllocateContiguousMemory(0x10000000), 0u);
    EXPECT_EQ(xk_MmAllocateContiguousMemory(0x10000000), 0u);
    // Ranges under 256 KiB are counted but not listed.
    EXPECT_EQ(messages(log, "   low16"),
              (std::vector<std::string>{"   low16: 0020000 size  65280 KB virtual", "   low16 total 65408 KB"}));
}

TEST_F(Mm, PoolBlocksCarryTheirHeaderAndAreZeroed)
{
    // Marks the memory the first arena will occupy, to tell written bytes from untouched ones.
    memset(host(0x88000000), 0x99, 0x1000);
    uint32_t p = xk_ExAllocatePoolWithTag(1, 0x656E6F4E);
    ASSERT_EQ(p, 0x88000010u);  // the first arena opens the upper window
    // A 16-byte header precedes the block: the usable size at -16, the mark "Pool" at -12 and 8
    // bytes of padding. One requested byte gives 16 usable ones.
    EXPECT_EQ(*(uint32_t*)host(p - 16), 16u);
    EXPECT_EQ(memcmp(host(p - 12), "Pool", 4), 0);
    EXPECT_TRUE(all_bytes(p, 16, 0));
    EXPECT_TRUE(all_bytes(p - 8, 8, 0x99));  // the pad is not written
    EXPECT_EQ(xk_ExQueryPoolBlockSize(p), 16u);
    uint32_t q = xk_ExAllocatePoolWithTag(0x21, 0);
    // The next block follows at once: 16 usable bytes plus its own 16-byte header put it 32 bytes
    // further on.
    EXPECT_EQ(q, p + 32);
    // 0x21 bytes round up to the next multiple of 16, 0x30.
    EXPECT_EQ(xk_ExQueryPoolBlockSize(q), 0x30u);
    EXPECT_EQ(xk_MmQueryAllocationSize(0x88000000), 0u);  // an arena is neither block kind
    xk_ExFreePool(p);
    EXPECT_EQ(xk_ExQueryPoolBlockSize(p), 0u);
    // Freeing clears the mark, so the old address no longer counts as a block.
    EXPECT_EQ(*(uint32_t*)host(p - 12), 0u);

    // A remainder under 64 bytes stays with the block.
    mm_reset_for_tests();
    // An arena is 0x40000 bytes. After the header and this request 48 are left, less than the 64
    // needed for a split, so they are added to the block's size.
    uint32_t whole = xk_ExAllocatePoolWithTag(0x40000 - 16 - 48, 0);
    EXPECT_EQ(whole, 0x88000010u);
    EXPECT_EQ(xk_ExQueryPoolBlockSize(whole), 0x40000u - 16);
    // A request larger than an arena gets an arena of its own, in 64 KiB steps.
    uint32_t large = xk_ExAllocatePoolWithTag(0x50000, 0);
    // The first arena is full, so the new one starts at 0x88040000. 0x50000 bytes plus a header
    // round up to 0x60000, and the space after the block starts at 0x88090010.
    EXPECT_EQ(large, 0x88040010u);
    EXPECT_EQ(xk_ExQueryPoolBlockSize(large), 0x50000u);
    // Its arena's remainder serves the next requests.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(16, 0), 0x88090020u);
}

TEST_F(Mm, PoolFreesMergeAndBadPointersAreOnlyLogged)
{
    uint32_t a = xk_ExAllocatePoolWithTag(0x100, 0);
    uint32_t b = xk_ExAllocatePoolWithTag(0x100, 0);
    uint32_t c = xk_ExAllocatePoolWithTag(0x100, 0);
    // 0x100 usable bytes plus a 16-byte header make a distance of 0x110.
    ASSERT_EQ(b, a + 0x110);
    ASSERT_EQ(c, b + 0x110);
    // Frees the later neighbour first, so the second free has to merge forward. The two 0x110
    // ranges become 0x220, just enough for 0x210 bytes and a header.
    xk_ExFreePool(b);
    xk_ExFreePool(a);
    // 0x220 bytes free before c: a request that needs all of them fits there.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(0x210, 0), a);
    xk_ExFreePool(a);
    // This range lies between two free ones and has to join with both.
    xk_ExFreePool(c);
    // Everything merged back into the arena's one range.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(0x40000 - 16, 0), a);

    LogCapture log;
    xk_ExFreePool(a + 0x40);       // not a block
    xk_ExFreePool(0x00401230);     // not guest RAM
    xk_ExFreePool(a + 4);          // not aligned
    xk_ExFreePool(0);              // ignored
    xk_ExFreePool(a);
    xk_ExFreePool(a);              // the second release
    auto bad = log.lines_with("): bad block");
    // The inner address, the host address, the misaligned one and the second release. Freeing 0
    // writes no line.
    ASSERT_EQ(bad.size(), 4u);
    char want[64];
    snprintf(want, sizeof want, "ExFreePool(%08x): bad block", a + 0x40);
    EXPECT_NE(bad[0].find(want), std::string::npos);
    EXPECT_EQ(xk_ExQueryPoolBlockSize(0x00401230), 0u);
    EXPECT_EQ(xk_ExQueryPoolBlockSize(0), 0u);

    // A header whose size was overwritten must not free bytes that are free
    // already or reach past the windows.
    uint32_t d = xk_ExAllocatePoolWithTag(0x40, 0);
    uint32_t e = xk_ExAllocatePoolWithTag(0x40, 0);
    *(uint32_t*)host(d - 16) = 0x40000;
    // The claimed 0x40000 bytes would run over the block e and the free rest of the arena.
    xk_ExFreePool(d);
    *(uint32_t*)host(e - 16) = 0xFFFFFF00;
    // Here the start plus the size would leave the windows or wrap, so a check on the sum alone is
    // not enough.
    xk_ExFreePool(e);
    // The earlier search consumed its lines, so just these two refusals are counted.
    EXPECT_EQ(log.lines_with("): bad block").size(), 2u);
}

// A pool header forged anywhere else in the windows is no pool block: freeing
// it would hand out memory the title owns in another form.
TEST_F(Mm, PoolBlocksLieInsideAnArena)
{
    uint32_t arena_block = xk_ExAllocatePoolWithTag(0x40, 0);
    ASSERT_NE(arena_block, 0u);
    VAlloc v = valloc(0, 0x10000, kReserve | kCommit);
    ASSERT_EQ(v.status, 0u);
    // Lies in a committed virtual block and carries a plausible size and the right mark, so only
    // its position outside an arena gives it away.
    uint32_t forged = v.base + 0x100;
    *(uint32_t*)host(forged - 16) = 0x200;
    memcpy(host(forged - 12), "Pool", 4);
    LogCapture log;
    EXPECT_EQ(xk_ExQueryPoolBlockSize(forged), 0u);
    xk_ExFreePool(forged);
    EXPECT_EQ(log.lines_with("): bad block").size(), 1u);
    // Had the forged range joined the free space, one of these requests could be served from it;
    // 0x1F0 bytes would fit into its 0x200. None may lie in the virtual block.
    for (int i = 0; i < 8; i++) {
        uint32_t p = xk_ExAllocatePoolWithTag(0x1F0, 0);
        EXPECT_TRUE(p < v.base || p >= v.base + v.size) << std::hex << p;
    }
    // A block that starts in an arena but whose size runs past its end.
    uint32_t last = xk_ExAllocatePoolWithTag(0x40, 0);
    *(uint32_t*)host(last - 16) = 0x100000;
    // The size written into the header is 1 MiB, four times an arena, so the end check has to
    // refuse it.
    xk_ExFreePool(last);
    EXPECT_EQ(log.lines_with("): bad block").size(), 1u);
}

TEST_F(Mm, PoolExhaustionReturnsZeroAndLogs)
{
    LogCapture log;
    // Rounding this size up and adding a header would pass 32 bits and look like a tiny request;
    // it must fail instead.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(0xFFFFFFF8, 0), 0u);
    // 256 MiB is more than either window can hold.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(0x10000000, 0), 0u);
    ASSERT_EQ(valloc(0, 0x8000000, kReserve).status, 0u);
    // Fills the lower window from 0x80010000 to the GPU reserve; the next request fills 0x84000000
    // to 0x87FF0000.
    ASSERT_EQ(valloc(0, 0x3FD0000, kReserve).status, 0u);
    ASSERT_EQ(valloc(0, 0x3FF0000, kReserve).status, 0u);
    // 64 KiB left at the top of the lower window: too small for an arena.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(16, 0), 0u);
    auto lines = log.lines_with("ExAllocatePoolWithTag(");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("ExAllocatePoolWithTag(fffffff8) failed"), std::string::npos);
    EXPECT_NE(lines[2].find("ExAllocatePoolWithTag(10) failed"), std::string::npos);
}

TEST_F(Mm, KernelTraceLinesWithMinusVk)
{
    LogCapture log;
    // No ASSERT may stand between here and the line that clears the flag, or a failure would leave
    // tracing on for later tests.
    g_log_kernel = true;
    uint32_t a = xk_MmAllocateContiguousMemory(0x2000);
    uint32_t b = xk_MmAllocateContiguousMemoryEx(0x1000, 0x100000, 0xFFFFFF, 0x10000, 0x404);
    xk_MmFreeContiguousMemory(a);
    VAlloc v = valloc(0, 0x1800, kCommit | kReserve, 4);
    uint32_t fs = 0;
    // An address in the second page. The trace shows the base rounded down to 88001000 but the
    // size of the whole released block, 10000.
    uint32_t base = v.base + 0x1234;
    xk_NtFreeVirtualMemory(&base, &fs, kRelease);
    g_log_kernel = false;
    // Freed after tracing is off, so the expected list has no line for it.
    xk_MmFreeContiguousMemory(b);
    EXPECT_EQ(messages(log, ""), (std::vector<std::string>{
                                     "MmAllocateContiguousMemory(2000) -> 87ffe000",
                                     "MmAllocateContiguousMemoryEx(1000, 100000-ffffff, align 10000, prot 404) -> 80ff0000",
                                     "MmFreeContiguousMemory(87ffe000)",
                                     "NtAllocateVirtualMemory(00000000, 1800, type 3000, prot 4) -> 00000000 88000000",
                                     "NtFreeVirtualMemory(88001000, 10000, 8000) -> 00000000",
                                 }));
}

// Every memory export is bound to its routine, with its call form.
TEST_F(Mm, TableRowsReachTheRoutines)
{
    constexpr uint32_t kVoid = 0xDEADBEEF;  // EAX is not a result
    // The rows run in order and build on each other: 165 and 166 take the two top pages, 171 frees
    // the second, 180 still finds the first. Likewise 15 allocates a pool block, 23 reads its
    // size, 17 frees it and 23 then answers 0. Moving a row changes the results.
    struct Row {
        uint16_t ordinal;
        std::vector<uint32_t> args;
        uint32_t ret;
    } rows[] = {
        {165, {0x1000}, 0x87FFF000}, {166, {0x1000, 0, 0, 0, 4}, 0x87FFE000}, {167, {0x1000, 4}, 0x80010000},
        {168, {0, 0}, 0x83FF0000},   {170, {0, 0}, kVoid},                     {171, {0x87FFE000}, kVoid},
        {172, {0x80010000, 0}, 1},   {173, {0x80001000}, 0x1000},              {175, {0, 0, 0}, kVoid},
        {176, {0, 0}, kVoid},        {178, {0, 0, 0}, kVoid},                  {179, {0x80000000}, 4},
        {180, {0x87FFF000}, 0x1000}, {181, {0}, kInvalidParameter},            {182, {0, 0, 0}, kVoid},
        {184, {0, 0, 0, 0, 0}, kInvalidParameter},                             {199, {0, 0, 0}, kInvalidParameter},
        {217, {0x80000000, 0}, kInvalidParameter},                             {15, {16, 0}, 0x88000010},
        {23, {0x88000010}, 16},      {17, {0x88000010}, kVoid},                {23, {0x88000010}, 0},
    };
    LogCapture log;
    for (const Row& r : rows) {
        const KernelExport* e = find_export(r.ordinal);
        ASSERT_NE(e, nullptr) << r.ordinal;
        ProbeResult p = call_probe(e->addr, FORM_STD, r.args);
        // Nothing left on the stack shows that the routine pops exactly as many words as the row
        // passes.
        EXPECT_EQ(p.left, 0) << e->name;
        if (r.ret != kVoid) {
            EXPECT_EQ((uint32_t)p.ret, r.ret) << e->name;
        }
    }
    // Kept out of the table because the host chooses the address; the stack also has to be deleted
    // again.
    uint32_t end = (uint32_t)call_probe(find_export(169)->addr, FORM_STD, {0x2000, 0}).ret;
    EXPECT_NE(end, 0u);
    xk_MmDeleteKernelStack(end, end - 0x2000);
    EXPECT_TRUE(log.lines_with("UNIMPLEMENTED").empty());
}

// The reference: one byte per 4 KiB page of guest physical space, searched
// page by page.
class PageMap {
public:
    // Starts with the same ranges taken as the manager: pages 0 to 15, the first 64 KiB, and
    // 0x3FE0 to 0x3FFF, the GPU reserve.
    PageMap()
    {
        set(0, 16, 1);
        set(0x3FE0, 0x20, 1);
    }
    void set(uint32_t first, uint32_t n, uint8_t v) { std::fill(used_.begin() + first, used_.begin() + first + n, v); }
    // Lowest (or highest) multiple of align with [c, c + n) free and inside [lo, end); -1 when none.
    int64_t fit(uint32_t n, uint32_t align, uint32_t lo, uint32_t end, bool top_down) const
    {
        // end < n is tested before end - n is formed, as the unsigned difference would wrap.
        if (n == 0 || end < n || lo > end - n) return -1;
        if (!top_down) {
            for (int64_t c = (lo + align - 1) / align * align; c + n <= end;) {
                // The last used page in the range allows the longest jump, as any start up to it
                // would still cover it. With p at 20 and an alignment of 16 the next candidate is
                // 32.
                int64_t p = last_used(c, n);
                if (p < 0) return c;
                c = (p + 1 + align - 1) / align * align;
            }
        } else {
            for (int64_t c = (end - n) / align * align; c >= lo;) {
                // The mirror image: from the top the first used page is the one to get below, so
                // the next range must end at or before p.
                int64_t p = first_used(c, n);
                if (p < 0) return c;
                // No range fits below p. Without this the negative difference would round towards
                // 0: with p 0, n 12 and an alignment of 16, c would be 0 again and the loop would
                // not end.
                if (p < n) break;
                c = (p - n) / align * align;
            }
        }
        return -1;
    }
    uint32_t used_pages() const { return (uint32_t)std::count(used_.begin(), used_.end(), 1); }

private:
    int64_t last_used(int64_t c, uint32_t n) const
    {
        for (int64_t p = c + n - 1; p >= c; p--)
            if (used_[p]) return p;
        return -1;
    }
    int64_t first_used(int64_t c, uint32_t n) const
    {
        for (int64_t p = c; p < c + n; p++)
            if (used_[p]) return p;
        return -1;
    }
    // 0x10000 pages cover 256 MiB: the lower window is pages 0 to 0x7FFF, the upper one 0x8000 to
    // 0xFFFF.
    std::vector<uint8_t> used_ = std::vector<uint8_t>(0x10000);
};

// A fixed-seed generator, so every run (and every host library) sees the same sequence.
struct Rng {
    // Must start nonzero, because shifts and exclusive-or turn a zero state into zero again.
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    // n must not be 0. The result lies in 0 to n - 1.
    uint32_t below(uint32_t n) { return next() % n; }
};

TEST_F(Mm, RandomRequestsMatchAPageMapReference)
{
    Rng rng{0x9E3779B97F4A7C15ull};
    PageMap ref;
    // What the manager is expected to hold. The kind decides which routine frees a block, since
    // the contiguous frees refuse virtual blocks.
    struct Live {
        uint32_t addr, pages;
        bool is_virtual;
    };
    std::vector<Live> live;
    const uint32_t aligns[] = {0, 0x800, 0x1000, 0x2000, 0x10000, 0x40000, 0x100000};
    int allocs = 0, failures = 0, frees = 0, top = 0, bottom = 0;
    for (int step = 0; step < 6000; step++) {
        SCOPED_TRACE(step);
        uint32_t op = rng.below(100);
        // Slightly more allocations than frees, so the map fills over time and requests start to
        // fail. An empty list forces an allocation.
        if (op < 55 || live.empty()) {
            // One request in ten may reach 4 MiB, the rest 128 KiB, so that large gaps are needed
            // as well as small ones.
            uint32_t size = rng.below(10) == 0 ? 1 + rng.below(0x400000) : 1 + rng.below(0x20000);
            bool is_virtual = rng.below(3) == 0;
            int64_t want;
            uint32_t got;
            if (is_virtual) {
                // Virtual blocks take whole 64 KiB units of 16 pages; even one byte occupies 16.
                uint32_t pages = (size + 0xFFFF) / 0x10000 * 16;
                // Tries the upper window first and then starts again from page 0, bottom-up both
                // times, in the same order as the manager.
                want = ref.fit(pages, 16, 0x8000, 0x10000, false);
                if (want < 0) want = ref.fit(pages, 16, 0, 0x10000, false);
                VAlloc v = valloc(0, size, kReserve);
                got = v.status == 0 ? v.base : 0;
                if (v.status == 0) {
                    EXPECT_EQ(v.size, (size + 0xFFF) & ~0xFFFu);
                }
                if (want >= 0) {
                    ref.set((uint32_t)want, pages, 1);
                    live.push_back({got, pages, true});
                }
            } else {
                uint32_t align = aligns[rng.below(7)];
                uint32_t lo = rng.below(4) == 0 ? rng.below(0x8000000) : 0;
                // Covers no bound, the special value 0 and a random bound at or above lo. The
                // random one can pass the end of the lower window, so clamping is exercised too.
                uint32_t hi = rng.below(2) ? 0xFFFFFFFF : rng.below(4) == 0 ? 0 : lo + rng.below(0x9000000 - lo);
                bool top_down = rng.below(2);
                uint32_t clamped = hi >= 1 && hi <= 0x7FFFFFF ? hi : 0x7FFFFFF;
                uint32_t pages = (size + 0xFFF) / 0x1000;
                // Only whole pages inside the bounds count: lo rounds up and hi + 1 rounds down.
                // With hi at 0x7FFFFFF the end is page 0x8000. An alignment below a page becomes
                // one page.
                want = ref.fit(pages, std::max<uint32_t>(align, 0x1000) / 0x1000, (lo + 0xFFF) / 0x1000,
                               (uint32_t)(((uint64_t)clamped + 1) / 0x1000), top_down);
                got = mm_contig_alloc(size, align, lo, hi, top_down);
                if (want >= 0) {
                    ref.set((uint32_t)want, pages, 1);
                    live.push_back({got, pages, false});
                }
                (top_down ? top : bottom)++;
            }
            // Turns a page number into a guest address: page 0x7FFF becomes 0x87FFF000, and no fit
            // becomes 0.
            uint32_t expect = want < 0 ? 0 : 0x80000000u + (uint32_t)want * 0x1000;
            // Stops at the first difference, since from then on the map and the manager no longer
            // describe the same state.
            ASSERT_EQ(got, expect) << std::hex << "size " << size << (is_virtual ? " virtual" : " contiguous");
            if (want < 0) failures++;
            else allocs++;
        } else {
            size_t i = rng.below((uint32_t)live.size());
            Live l = live[i];
            // Fills the gap with the last entry; the order of the list does not matter.
            live[i] = live.back();
            live.pop_back();
            if (l.is_virtual) {
                // Releases from a random page inside the block, and the answer must still be its
                // start and full size.
                VAlloc f = vfree(l.addr + rng.below(l.pages) * 0x1000, 0, kRelease);
                ASSERT_EQ(f.status, 0u);
                ASSERT_EQ(f.base, l.addr);
                ASSERT_EQ(f.size, l.pages * 0x1000);
            } else {
                // This routine frees blocks from both search directions and returns their page
                // count, which a plain contiguous free does not report.
                ASSERT_EQ(xk_MmFreeSystemMemory(l.addr, 0), l.pages);
            }
            ref.set((l.addr - 0x80000000) / 0x1000, l.pages, 0);
            frees++;
        }
    }
    // Guards the test itself: the random mix must have reached successes, failures and both search
    // directions often enough to mean something.
    EXPECT_GT(allocs, 2000);
    EXPECT_GT(failures, 10);
    EXPECT_GT(top, 500);
    EXPECT_GT(bottom, 500);

    X_MM_STATISTICS s{};
    s.Length = 36;
    ASSERT_EQ(xk_MmQueryStatistics(&s), 0u);
    uint32_t used = ref.used_pages();
    // Used pages of both windows count against the lower window's 0x8000, so the result is held at
    // 0 once more are in use.
    EXPECT_EQ(s.AvailablePages, used > 0x8000 ? 0 : 0x8000 - used);

    // With everything freed the space is whole again.
    for (const Live& l : live) {
        if (l.is_virtual) vfree(l.addr, 0, kRelease);
        else xk_MmFreeContiguousMemory(l.addr);
    }
    ASSERT_EQ(xk_MmQueryStatistics(&s), 0u);
    EXPECT_EQ(s.AvailablePages, 0x7FD0u);
    // The three largest possible runs, each taken whole: 64 MiB above the reserve, 0x3FD0000 bytes
    // between the first 64 KiB and the reserve, and the full upper window. A leftover page would
    // break one of them.
    EXPECT_EQ(xk_MmAllocateContiguousMemoryEx(0x4000000, 0, 0, 0, 4), 0x84000000u);
    EXPECT_EQ(mm_contig_alloc(0x3FD0000, 0, 0, 0, false), 0x80010000u);
    EXPECT_EQ(valloc(0, 0x8000000, kReserve).base, 0x88000000u);
}

TEST_F(Mm, RandomPoolTrafficKeepsBlocksApartAndIntact)
{
    Rng rng{0x243F6A8885A308D3ull};
    struct Block {
        uint32_t size;
        uint8_t fill;
    };
    // Ordered by address, so the neighbours of a new block can be found for the overlap checks.
    std::map<uint32_t, Block> live;
    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(step);
        if (rng.below(100) < 60 || live.empty()) {
            // One request in fifty can exceed the 0x40000 bytes of an arena and get an arena of
            // its own; the others stay at 600 bytes or less.
            uint32_t n = rng.below(50) == 0 ? 1 + rng.below(0x48000) : 1 + rng.below(600);
            uint32_t p = xk_ExAllocatePoolWithTag(n, 0);
            ASSERT_NE(p, 0u);
            ASSERT_EQ(p & 15, 0u);
            uint32_t usable = xk_ExQueryPoolBlockSize(p);
            ASSERT_GE(usable, n);
            // A remainder under 64 bytes is kept with the block, so the usable size can exceed the
            // rounded request by less than 64.
            ASSERT_LT(usable, ((n + 15) & ~15u) + 64);
            // Reused memory still held the fill of an earlier block, so this shows that the whole
            // usable size is cleared.
            ASSERT_TRUE(all_bytes(p, usable, 0));
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                // The next block's header begins 16 bytes before its address, and this block must
                // end at or before it.
                ASSERT_LE(p + usable, next->first - 16);
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, p - 16);
            }
            // From 1 to 255: a fill of 0 could not be told from freshly cleared memory.
            uint8_t fill = (uint8_t)(1 + rng.below(255));
            memset(host(p), fill, usable);
            live[p] = {usable, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng.below((uint32_t)live.size()));
            // Checked just before the free, so any write into the block since its allocation
            // shows, such as a neighbour's header.
            ASSERT_TRUE(all_bytes(it->first, it->second.size, it->second.fill)) << std::hex << it->first;
            xk_ExFreePool(it->first);
            live.erase(it);
        }
    }
    for (auto& [p, b] : live) {
        ASSERT_TRUE(all_bytes(p, b.size, b.fill));
        xk_ExFreePool(p);
    }
    // The first arena is whole again.
    EXPECT_EQ(xk_ExAllocatePoolWithTag(0x40000 - 16, 0), 0x88000010u);
}

// One per thread: id is the fill byte and must differ between threads, and ok is read by the test
// after the thread has ended.
struct Worker {
    uint8_t id;
    bool ok;
};

// Each round takes a pool block, a contiguous page and a virtual block, fills them with the
// thread's id and checks them after giving up the processor. Memory handed to two threads at once
// would show the other id.
DWORD WINAPI alloc_worker(void* arg)
{
    Worker* w = (Worker*)arg;
    // A different seed for each thread, so their request sizes do not run in step.
    Rng rng{0x1234567ull + w->id};
    w->ok = true;
    for (int i = 0; i < 1500 && w->ok; i++) {
        uint32_t n = 1 + rng.below(300);
        uint32_t p = xk_ExAllocatePoolWithTag(n, 0);
        uint32_t c = xk_MmAllocateContiguousMemoryEx(0x1000, 0, 0, 0, 4);
        VAlloc v = valloc(0, 0x1000, kReserve);
        if (!p || !c || v.status) {
            w->ok = false;
            break;
        }
        memset(host(p), w->id, n);
        memset(host(c), w->id, 0x1000);
        memset(host(v.base), w->id, 0x1000);
        // Yields while all three blocks are held, which gives the other threads a chance to
        // overwrite them.
        Sleep(0);
        w->ok = all_bytes(p, n, w->id) && all_bytes(c, 0x1000, w->id) && all_bytes(v.base, 0x1000, w->id);
        xk_ExFreePool(p);
        xk_MmFreeContiguousMemory(c);
        vfree(v.base, 0, kRelease);
    }
    return 0;
}

// Titles allocate from several threads at once: the blocks each thread gets
// must stay its own.
TEST_F(Mm, ThreadsAllocatingAtOnceGetDisjointBlocks)
{
    Worker workers[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; i++) {
        workers[i] = {(uint8_t)(0x10 + i), false};
        threads[i] = CreateThread(nullptr, 0, alloc_worker, &workers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // The workers array is on this stack frame, so all threads must have finished before it is
    // read or goes away.
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (int i = 0; i < 4; i++) {
        CloseHandle(threads[i]);
        EXPECT_TRUE(workers[i].ok) << i;
    }
    X_MM_STATISTICS s{};
    s.Length = 36;
    ASSERT_EQ(xk_MmQueryStatistics(&s), 0u);
    // 0x40000 / 0x1000 = 64 pages for one arena. The threads hold at most four small blocks at a
    // time, so a second arena is not needed, and an emptied arena is kept.
    EXPECT_EQ(s.AvailablePages, 0x7FD0u - 0x40000 / 0x1000);  // only the pool arena stays
    EXPECT_EQ(s.VirtualMemoryBytesReserved, 0u);
}

}  // namespace
