// The command path on the one device of the process, over the real guest RAM
// window: write watching with page protection and the access trap, the host
// access hook before file I/O, and the PFIFO thread driven through the
// register window as a title drives it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_mmio.h"
#include "gpu_fixture.h"
#include "kernel/kernel.h"
#include "log_capture.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "recording_renderer.h"
#include "xbe.h"

using namespace gpu;

namespace {

// Borrowed from the device's register window and set once by the environment; tests must not free
// it.
NV2AState* g_host;

// Brings up the single device before the first test runs. All tests below share it, so state left
// by one is seen by the next unless it is reset.
class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        mm_init();
        // Set before the device starts, because the renderer is then brought up asynchronously and
        // waited for below.
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
        nv2a_host_init((uint8_t*)(uintptr_t)kGuestRamBase, kGuestLowWindowSize);
        // The device's state pointer is taken from the first register window that was registered
        // during start-up.
        g_host = (NV2AState*)g_fake_mmio[0].opaque;
        while (!nv2a_renderer_ready()) Sleep(1);
    }
};
// Runs during static initialisation, before main starts the tests. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Polls every millisecond until the condition holds, and returns false on a timeout. The unsigned
// tick difference stays right when the counter wraps.
template <class Pred>
bool wait_for(Pred pred, int timeout_ms = 5000)
{
    DWORD start = GetTickCount();
    while (!pred()) {
        if ((int)(GetTickCount() - start) > timeout_ms) return false;
        Sleep(1);
    }
    return true;
}

uint8_t* guest(hwaddr off) { return (uint8_t*)(uintptr_t)kGuestRamBase + off; }
MemoryRegion* vram() { return nv2a_vram_region(); }
// The host's write state for a page is collected at most once per epoch, so a test must step the
// epoch before a plain memory write can show up as dirty.
void new_epoch() { g_nv2a_kick_epoch.fetch_add(1); }
// Asks whether a range is dirty for one client and clears that client's mark, so asking again
// without a new write gives false.
bool tac(hwaddr off, hwaddr size, unsigned client)
{
    return memory_region_test_and_clear_dirty(vram(), off, size, client);
}
// The new epoch makes the first query collect writes still pending at the host; the loop then
// clears the mark that this gave to each client.
void clean(hwaddr off, hwaddr size)
{
    new_epoch();
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) tac(off, size, c);
}
DWORD protection(hwaddr off)
{
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(guest(off), &mbi, sizeof mbi);
    return mbi.Protect;
}
// Asks the host directly whether a page has an uncollected write. Flag 0 leaves the watch state as
// it is, so looking does not count as collecting. The count goes in as the room in the array and
// comes back as the number of written pages.
bool host_written(hwaddr page)
{
    void* pages[1];
    ULONG_PTR count = 1;
    DWORD gran;
    return GetWriteWatch(0, guest(page), 0x1000, pages, &count, &gran) == 0 && count == 1;
}

// Each test has guest pages of its own, far above the push buffers.
constexpr hwaddr kDirtyArea = 0x04000000;
constexpr hwaddr kTrapArea = 0x05000000;

TEST(DirtyTracking, OneCollectionPerEpochAndTheMemo)
{
    const hwaddr r = kDirtyArea;
    clean(r, 0x2000);
    // This query fills the memo for exactly this range and client, which the next one must hit.
    EXPECT_FALSE(tac(r, 0x2000, DIRTY_MEMORY_NV2A));
    DirtyCounters before = nv2a_dirty_counters();
    EXPECT_FALSE(tac(r, 0x2000, DIRTY_MEMORY_NV2A));
    DirtyCounters after = nv2a_dirty_counters();
    EXPECT_EQ(after.queries, before.queries) << "the memo answers without a range sync";
    EXPECT_EQ(after.sync_calls, before.sync_calls) << "and without a host query";

    guest(r)[5] = 1;
    // The write is there, but the collection for this epoch is already done, so it stays unseen
    // until the epoch moves on.
    EXPECT_FALSE(tac(r, 0x2000, DIRTY_MEMORY_NV2A)) << "written after this epoch's collection";
    EXPECT_FALSE(tac(r, 0x1000, DIRTY_MEMORY_NV2A)) << "another key: synced, but the page was collected";
    new_epoch();
    EXPECT_TRUE(tac(r, 0x2000, DIRTY_MEMORY_NV2A)) << "the next put brings the write in";
    EXPECT_FALSE(tac(r, 0x2000, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(tac(r, 0x2000, DIRTY_MEMORY_NV2A_TEX)) << "every client got the host's page";
}

// A general mark reaches every client, and each clears its own copy without touching the others. A
// client mark reaches only the one that is named.
TEST(DirtyTracking, MarksPerClient)
{
    const hwaddr r = kDirtyArea + 0x10000;
    clean(r, 0x1000);
    memory_region_set_dirty(vram(), r + 0x10, 1);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        EXPECT_TRUE(tac(r, 0x1000, c)) << c;
        EXPECT_FALSE(tac(r, 0x1000, c)) << c;
    }
    memory_region_set_client_dirty(vram(), r, 0x1000, DIRTY_MEMORY_NV2A_TEX);
    EXPECT_FALSE(tac(r, 0x1000, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(tac(r, 0x1000, DIRTY_MEMORY_NV2A_TEX));
    // Other regions and empty ranges are ignored.
    MemoryRegion other = {guest(r), 0x1000};
    // The same memory seen through another region object must not mark anything in the device's
    // own region.
    memory_region_set_dirty(&other, 0, 0x1000);
    memory_region_set_dirty(vram(), r, 0);
    EXPECT_FALSE(tac(r, 0x1000, DIRTY_MEMORY_NV2A));
    EXPECT_FALSE(memory_region_test_and_clear_dirty(&other, 0, 0x1000, DIRTY_MEMORY_NV2A));
}

// A write-back by the renderer replaces what the title wrote, so the pending host write is
// collected and dropped. Otherwise the NV2A client would take the renderer's data for new title
// data.
TEST(DirtyTracking, ClientMarkDiscardsTheTitlesPendingWrites)
{
    const hwaddr r = kDirtyArea + 0x20000;
    clean(r, 0x1000);
    new_epoch();
    guest(r)[0] = 0x5A;  // the title writes...
    // ...and the renderer writes the same range back, for textures only.
    memory_region_set_client_dirty(vram(), r, 0x1000, DIRTY_MEMORY_NV2A_TEX);
    EXPECT_TRUE(tac(r, 0x1000, DIRTY_MEMORY_NV2A_TEX));
    EXPECT_FALSE(tac(r, 0x1000, DIRTY_MEMORY_NV2A)) << "the writer's own client does not re-read it";
}

// The end of a range is exclusive. Rounding it up one page too far would clear the second page's
// mark, or collect its host write, while only the first was asked for.
TEST(DirtyTracking, RangeEndingOnAPageBoundaryLeavesTheNextPage)
{
    const hwaddr r = kDirtyArea + 0x30000;
    clean(r, 0x2000);
    memory_region_set_dirty(vram(), r, 0x2000);
    EXPECT_TRUE(tac(r, 0x1000, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(tac(r + 0x1000, 0x1000, DIRTY_MEMORY_NV2A)) << "not cleared with the page before";
    new_epoch();
    guest(r + 0x1000)[0] = 1;
    EXPECT_FALSE(tac(r, 0x1000, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(host_written(r + 0x1000)) << "the host's state of the next page was not collected";
    EXPECT_TRUE(tac(r + 0x1000, 0x1000, DIRTY_MEMORY_NV2A));
    // Asking for the second page itself does collect its write, so the host no longer reports it.
    EXPECT_FALSE(host_written(r + 0x1000));
}

// One thread marks every page once, in random order, while this one tests and clears. Each page
// must be seen exactly once: 0 means a mark was lost to a concurrent clear, 2 means one was
// reported twice.
TEST(DirtyTracking, RacingMarksAgainstTestAndClearAreNeverLost)
{
    constexpr int kPages = 256, kRounds = 40;
    const hwaddr r = kDirtyArea + 0x100000;
    // A fixed seed gives the same page orders on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < kRounds; round++) {
        clean(r, kPages * 0x1000);
        std::vector<int> order(kPages);
        for (int i = 0; i < kPages; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::atomic<bool> marking{true};
        std::thread marker([&] {
            for (int p : order) memory_region_set_dirty(vram(), r + (hwaddr)p * 0x1000 + 8, 4);
            marking = false;
        });
        std::vector<int> seen(kPages);
        auto sweep = [&] {
            for (int p = 0; p < kPages; p++) seen[p] += tac(r + (hwaddr)p * 0x1000, 0x1000, DIRTY_MEMORY_NV2A);
        };
        while (marking) sweep();
        // After the join all marks have been made, so one more sweep must find those set behind
        // the last one.
        marker.join();
        sweep();
        for (int p = 0; p < kPages; p++) ASSERT_EQ(seen[p], 1) << "round " << round << " page " << p;
    }
}

// Title code: two tiny routines copied into the title region.
typedef uint32_t(__fastcall* Read32)(volatile uint32_t* p);
typedef void(__fastcall* Write32)(volatile uint32_t* p, uint32_t v);
// The trap tells title code from runtime code by where the faulting instruction lies, so the read
// has to run from inside the title region. Fastcall passes the pointer in ecx, which is what the
// copied bytes expect. They are written only on the first call.
Read32 title_read32()
{
    static uint8_t* code = [] {
        uint8_t* at = xbe_region + 0x200000;
        const uint8_t bytes[] = {0x8B, 0x01, 0xC3};  // mov eax, [ecx]; ret
        memcpy(at, bytes, sizeof bytes);
        FlushInstructionCache(GetCurrentProcess(), at, sizeof bytes);
        return at;
    }();
    return (Read32)(void*)code;
}
// The counterpart for writes, placed 16 bytes further on so that the two routines do not overlap.
// The value arrives in edx.
Write32 title_write32()
{
    static uint8_t* code = [] {
        uint8_t* at = xbe_region + 0x200010;
        const uint8_t bytes[] = {0x89, 0x11, 0xC3};  // mov [ecx], edx; ret
        memcpy(at, bytes, sizeof bytes);
        FlushInstructionCache(GetCurrentProcess(), at, sizeof bytes);
        return at;
    }();
    return (Write32)(void*)code;
}
volatile uint32_t* word(hwaddr off) { return (volatile uint32_t*)guest(off); }

struct Call {
    hwaddr addr, len;
    bool write;
    bool operator==(const Call& o) const { return addr == o.addr && len == o.len && write == o.write; }
};
std::vector<Call> g_calls;
// The user pointer must come back unchanged along with the device's own region; only then is the
// call logged for comparison.
void record_call(void* opaque, MemoryRegion* mr, hwaddr addr, hwaddr len, bool write)
{
    EXPECT_EQ(opaque, &g_calls);
    EXPECT_EQ(mr, vram());
    g_calls.push_back({addr, len, write});
}

// A watch for the length of a test.
struct Watch {
    MemAccessCallback* cb;
    // Clearing the log first keeps calls from an earlier watch out of this test. Insertion alone
    // does not close the pages; that takes nv2a_arm_access_callbacks().
    Watch(hwaddr addr, hwaddr len)
    {
        g_calls.clear();
        cb = mem_access_callback_insert(nullptr, vram(), addr, len, record_call, &g_calls);
    }
    ~Watch() { mem_access_callback_remove_by_ref(nullptr, cb); }
};

// The 0x1800 bytes touch two pages. Arming closes both, a title read makes the whole watch
// readable, and a title write makes only its own page writable. Callbacks report whole pages, not
// the word accessed: a write at 0x1004 gives page 0x1000 with length 0x1000, although the watch
// ends at 0x1800.
TEST(AccessTrap, TitleReadThenWriteCallBackAndReopenThePagesStepByStep)
{
    const hwaddr w = kTrapArea;
    *word(w + 0x10) = 0x1111;
    Watch watch(w, 0x1800);
    EXPECT_EQ(protection(w), (DWORD)PAGE_READWRITE) << "not armed before the next pass";
    nv2a_arm_access_callbacks();
    EXPECT_EQ(protection(w), (DWORD)PAGE_NOACCESS);
    EXPECT_EQ(protection(w + 0x1000), (DWORD)PAGE_NOACCESS);

    EXPECT_EQ(title_read32()(word(w + 0x10)), 0x1111u);
    EXPECT_EQ(g_calls, (std::vector<Call>{{w, 0x1000, false}}));
    EXPECT_EQ(protection(w), (DWORD)PAGE_READONLY);
    EXPECT_EQ(protection(w + 0x1000), (DWORD)PAGE_READONLY) << "the whole watch, readable only";

    title_write32()(word(w + 0x14), 0x2222);
    // The write was retried after the callback, so its value must have arrived in memory.
    EXPECT_EQ(*word(w + 0x14), 0x2222u);
    EXPECT_EQ(g_calls, (std::vector<Call>{{w, 0x1000, false}, {w, 0x1000, true}}));
    EXPECT_EQ(protection(w), (DWORD)PAGE_READWRITE);
    EXPECT_EQ(protection(w + 0x1000), (DWORD)PAGE_READONLY);
    title_write32()(word(w + 0x1004), 3);
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_TRUE(g_calls.back() == (Call{w + 0x1000, 0x1000, true}));

    // Armed again, a first write reports the write straight away.
    nv2a_arm_access_callbacks();
    g_calls.clear();
    title_write32()(word(w + 0x1008), 4);
    EXPECT_EQ(g_calls, (std::vector<Call>{{w + 0x1000, 0x1000, true}}));
    EXPECT_EQ(*word(w + 0x1008), 4u);
}

// The accesses here are compiled into the test, outside the title region. They open the pages in
// the same two steps, read first and then write, but no callback is made.
TEST(AccessTrap, RuntimeCodeOnlyOpensThePages)
{
    const hwaddr w = kTrapArea + 0x10000;
    Watch watch(w, 0x1000);
    nv2a_arm_access_callbacks();
    EXPECT_EQ(*word(w), 0u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(protection(w), (DWORD)PAGE_READONLY);
    *word(w + 4) = 9;
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(protection(w), (DWORD)PAGE_READWRITE);
}

std::atomic<int> g_passed_on;
hwaddr g_passed_page;
// Stands in for whatever comes after the device's trap. It is added at the end of the vectored
// handler list, so it gets a fault only when earlier handlers decline it. It counts faults on one
// page, opens that page and retries, which lets the test go on; other faults are left alone.
LONG CALLBACK last_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    // For an access violation, element 1 holds the address that was accessed.
    uintptr_t at = rec->ExceptionInformation[1];
    if ((at & ~(uintptr_t)0xFFF) != (uintptr_t)guest(g_passed_page)) return EXCEPTION_CONTINUE_SEARCH;
    g_passed_on++;
    DWORD old;
    VirtualProtect(guest(g_passed_page), 0x1000, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(AccessTrap, FaultOnAPageNoWatchCoversIsPassedOn)
{
    Watch watch(kTrapArea + 0x20000, 0x1000);
    // Set before the handler is added, since the handler compares each fault with it.
    g_passed_page = kTrapArea + 0x30000;
    void* h = AddVectoredExceptionHandler(0, last_handler);
    DWORD old;
    VirtualProtect(guest(g_passed_page), 0x1000, PAGE_NOACCESS, &old);
    g_passed_on = 0;
    EXPECT_EQ(title_read32()(word(g_passed_page)), 0u);
    // Exactly once: the handler opened the page, so the retried read succeeds.
    EXPECT_EQ(g_passed_on.load(), 1);
    EXPECT_TRUE(g_calls.empty());
    RemoveVectoredExceptionHandler(h);
}

// A fault whose watch goes away, or closes again, before the trap looks at it is
// the watch's all the same: the access is retried, never passed on.
void ignore_call(void*, MemoryRegion*, hwaddr, hwaddr, bool) {}

// A runtime reader and a title reader hit one word while this thread inserts, arms and removes a
// watch up to 8000 times. A fault can then be raised under a watch that is gone when it is
// handled. The loop ends early once a fault has been passed on, as the test has failed by then.
TEST(AccessTrap, FaultsRacingARemovalAreRetried)
{
    const hwaddr w = kTrapArea + 0x80000;
    g_passed_page = w;
    g_passed_on = 0;
    void* h = AddVectoredExceptionHandler(0, last_handler);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    auto reader = [&](bool title) {
        while (!stop) {
            uint32_t v = title ? title_read32()(word(w + 8)) : *word(w + 8);
            // A retried read must still deliver the stored word, never a value made up by the
            // handling.
            if (v != 0x5A5A) ADD_FAILURE() << std::hex << v;
            reads++;
        }
    };
    *word(w + 8) = 0x5A5A;
    std::thread runtime_reader(reader, false), title_reader(reader, true);
    for (int i = 0; i < 8000 && g_passed_on == 0; i++) {
        MemAccessCallback* cb = mem_access_callback_insert(nullptr, vram(), w, 0x1000, ignore_call, nullptr);
        nv2a_arm_access_callbacks();
        mem_access_callback_remove_by_ref(nullptr, cb);
    }
    // The readers are stopped and joined before the handler is removed, so a late fault is still
    // counted.
    stop = true;
    runtime_reader.join();
    title_reader.join();
    RemoveVectoredExceptionHandler(h);
    EXPECT_EQ(g_passed_on.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// The PFIFO thread may arm the watches again while a callback waits for it.
int g_rearm_calls;
void rearm_once(void*, MemoryRegion*, hwaddr, hwaddr, bool)
{
    // Arms only on the first call. Arming on every call would close the page before each retry,
    // and the read would never finish.
    if (g_rearm_calls++ == 0) nv2a_arm_access_callbacks();
}

// The first fault calls back, the callback closes the page again, and the retried read faults a
// second time. This time nothing is armed, the page stays open, and the read returns 0x4242 after
// two calls.
TEST(AccessTrap, WatchArmedAgainDuringItsCallbackFaultsAgain)
{
    const hwaddr w = kTrapArea + 0x90000;
    *word(w) = 0x4242;
    g_passed_page = w;
    g_passed_on = 0;
    g_rearm_calls = 0;
    void* h = AddVectoredExceptionHandler(0, last_handler);
    MemAccessCallback* cb = mem_access_callback_insert(nullptr, vram(), w, 0x1000, rearm_once, nullptr);
    nv2a_arm_access_callbacks();
    EXPECT_EQ(title_read32()(word(w)), 0x4242u);
    mem_access_callback_remove_by_ref(nullptr, cb);
    RemoveVectoredExceptionHandler(h);
    EXPECT_EQ(g_passed_on.load(), 0);
    EXPECT_EQ(g_rearm_calls, 2) << "the retried read reports itself again";
}

TEST(AccessTrap, HostAccessBeforeFileIo)
{
    const hwaddr w = kTrapArea + 0x40000;
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "wmg", 0, path);
    std::vector<uint8_t> data(0x1800);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13);
    HANDLE f = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(f, data.data(), (DWORD)data.size(), &n, nullptr));

    Watch watch(w, 0x2000);
    nv2a_arm_access_callbacks();
    // The host never faults into the trap: I/O into a closed page just fails.
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    // The system call reports the closed page as an error instead of raising an exception in this
    // process, so the trap never gets a chance to open it.
    EXPECT_FALSE(ReadFile(f, guest(w + 0x100), 0x1800, &n, nullptr));
    EXPECT_TRUE(g_calls.empty());

    uint32_t va = (uint32_t)(uintptr_t)guest(w + 0x100);
    // The last argument tells that guest memory will be written, as in a file read. It must come
    // before the I/O. The callback gets the exact byte range in one call, not one call per page as
    // with a trapped access.
    nv2a_host_cpu_access(va, 0x1800, true);
    EXPECT_EQ(g_calls, (std::vector<Call>{{w + 0x100, 0x1800, true}}));
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(f, guest(w + 0x100), 0x1800, &n, nullptr));
    EXPECT_EQ(memcmp(guest(w + 0x100), data.data(), data.size()), 0);

    // Sending title memory to a file: the pages need only be readable.
    nv2a_arm_access_callbacks();
    g_calls.clear();
    nv2a_host_cpu_access(va, 0x1800, false);
    EXPECT_EQ(g_calls, (std::vector<Call>{{w + 0x100, 0x1800, false}}));
    EXPECT_EQ(protection(w), (DWORD)PAGE_READONLY);
    // The read-only pages are enough here, because the system only reads from them.
    EXPECT_TRUE(WriteFile(f, guest(w + 0x100), 0x1800, &n, nullptr));

    // Outside guest RAM, or empty: nothing.
    g_calls.clear();
    nv2a_host_cpu_access(0x10000, 0x1000, true);
    nv2a_host_cpu_access(va, 0, true);
    EXPECT_TRUE(g_calls.empty());
    CloseHandle(f);
}

// The direct path opens pages without telling the watch's owner. The range from 0x800 to 0x1800
// touches two pages, so both must change. A read opens them for reading only, and the write after
// it has to raise them further even though the watch is no longer closed.
TEST(AccessTrap, GuardOpensWithoutCallbacksAndWritesAlwaysGetWritablePages)
{
    const hwaddr w = kTrapArea + 0x50000;
    Watch watch(w, 0x2000);
    nv2a_arm_access_callbacks();
    EXPECT_TRUE(nv2a_gl_is_guest_ptr(guest(w)));
    EXPECT_FALSE(nv2a_gl_is_guest_ptr((void*)0x7FFF0000));
    nv2a_gl_guest_access(guest(w + 0x800), 0x1000, false);
    EXPECT_EQ(protection(w), (DWORD)PAGE_READONLY);
    EXPECT_EQ(protection(w + 0x1000), (DWORD)PAGE_READONLY);
    // Already lifted by the read: a direct write must still find them writable.
    nv2a_gl_guest_access(guest(w + 0x800), 0x1000, true);
    EXPECT_EQ(protection(w), (DWORD)PAGE_READWRITE);
    EXPECT_EQ(protection(w + 0x1000), (DWORD)PAGE_READWRITE);
    EXPECT_TRUE(g_calls.empty());
}

// Changing a page's protection must neither lose a write nor look like one. The inner block limits
// the watch's life, so that the last checks see the page after its removal.
TEST(AccessTrap, WriteWatchingSeesTitleWritesThroughTheTrap)
{
    const hwaddr w = kTrapArea + 0x60000;
    clean(w, 0x1000);
    {
        Watch watch(w, 0x1000);
        nv2a_arm_access_callbacks();
        title_write32()(word(w + 0x40), 0xABCD);
        EXPECT_EQ(g_calls.size(), 1u);
        new_epoch();
        EXPECT_TRUE(tac(w, 0x1000, DIRTY_MEMORY_NV2A)) << "the write under the trap was watched";
        nv2a_arm_access_callbacks();
        new_epoch();
        EXPECT_FALSE(tac(w, 0x1000, DIRTY_MEMORY_NV2A)) << "arming is no write";
    }
    EXPECT_EQ(protection(w), (DWORD)PAGE_READWRITE) << "removed: open";
    *word(w) = 1;
    new_epoch();
    EXPECT_TRUE(tac(w, 0x1000, DIRTY_MEMORY_NV2A));
}

// The host device's channel 0, set up through the register window.
constexpr uint32_t kPfifo = 0x2000, kPgraph = 0x400000, kUser = 0x800000;
constexpr hwaddr kHostPush = 0x00100000;  // guest address of the push buffer
uint8_t* ramin() { return g_host->ramin_ptr; }
void ramin_w(hwaddr at, uint32_t v) { memcpy(ramin() + at, &v, 4); }
void wr(uint32_t addr, uint32_t v) { nv2a_mmio_write(g_host, addr, v, 4); }
uint32_t rd(uint32_t addr) { return nv2a_mmio_read(g_host, addr, 4); }

// Brings the shared device to a known channel state whatever the last test left behind. Fetching
// is switched off first and on last, so the PFIFO thread does not run on half-written objects and
// registers.
void host_channel()
{
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_PUSH, 0);
    // Writing ones acknowledges every pending interrupt, which would otherwise hold up the
    // fetcher.
    wr(kPgraph + NV_PGRAPH_INTR, 0xFFFFFFFF);
    wr(kPgraph + NV_PGRAPH_INTR_EN, 0);
    wr(0x140, 0);  // PMC enable
    // The PFIFO thread uses this flag too, so it changes only under the PGRAPH lock.
    os_mutex_lock(&g_host->pgraph.lock);
    g_host->pgraph.waiting_for_flip = false;
    os_mutex_unlock(&g_host->pgraph.lock);

    ramin_w(kKelvinObject, 0x97);
    hwaddr slot = ramht_slot(0x100, kKelvinHandle, 0);
    ramin_w(slot, kKelvinHandle);
    ramin_w(slot + 4, 0x80000000u | (ENGINE_GRAPHICS << 16) | (uint32_t)(kKelvinObject >> 4));
    // The address is split: its low 12 bits go to the top of the first word, the page part to the
    // third. The limit is the last valid offset, giving a 1 MiB buffer.
    ramin_w(kPushDma, 0x3D | (uint32_t)((kHostPush & 0xFFF) << 20));
    ramin_w(kPushDma + 4, 0xFFFFF);
    ramin_w(kPushDma + 8, (uint32_t)(kHostPush & ~0xFFFu) | 3);
    wr(kPfifo + NV_PFIFO_RAMHT, 0x100);
    wr(kPfifo + NV_PFIFO_MODE, 1);
    wr(kPfifo + NV_PFIFO_CACHE1_PUSH1, 0x100);
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_INSTANCE, (uint32_t)(kPushDma >> 4));
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_STATE, 0);
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_SUBROUTINE, 0);
    // Equal put and get mean an empty buffer, so nothing is fetched until a test moves put.
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_PUT, 0);
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_GET, 0);
    wr(kPgraph + NV_PGRAPH_FIFO, 1);
    wr(kPgraph + NV_PGRAPH_CTX_CONTROL, kPgraphCtxControlChidValid);
    wr(kPgraph + NV_PGRAPH_CTX_USER, 0);
    // A fresh channel: the fetcher's memory of put and of its last stall goes.
    os_mutex_lock(&g_host->pfifo.lock);
    pfifo_reset_put_tracking();
    os_mutex_unlock(&g_host->pfifo.lock);
    wr(kPfifo + NV_PFIFO_CACHE1_PUSH0, 1);
    wr(kPfifo + NV_PFIFO_CACHE1_PULL0, 1);
    wr(kPfifo + NV_PFIFO_CACHE1_DMA_PUSH, 1);
}

// Writes commands straight into guest RAM. Call it before user_put(), since moving put is what
// lets the thread read them.
void push(uint32_t offset, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        memcpy(guest(kHostPush + offset), &w, 4);
        offset += 4;
    }
}

// Channel 0's window: put is at 0x40 and get at 0x44. Both count bytes from the start of the push
// buffer.
uint32_t user_get() { return rd(kUser + 0x44); }
void user_put(uint32_t v) { wr(kUser + 0x40, v); }
// Looks for an exact match in the operations recorded so far; each call fetches the list again, so
// it can be polled.
bool has_op(const std::string& op)
{
    std::vector<std::string> ops = rec_ops();
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// Four words make a put of 16: a bind of the Kelvin object, then method 0x110, whose effect shows
// up as a recorded operation.
TEST(PfifoThread, PutWrittenThroughTheChannelWindowRunsTheFetcher)
{
    host_channel();
    push(0, {inc_hdr(0, 0, 1), kKelvinHandle, inc_hdr(0, 0x110, 1), 0});
    rec_clear();
    long passes = rec_process_pending_calls();
    user_put(16);
    ASSERT_TRUE(wait_for([] { return user_get() == 16; }));
    // Waited for separately: get reaching put does not by itself show that the operation has been
    // recorded.
    ASSERT_TRUE(wait_for([] { return has_op("surface_update 0 1 1"); }));
    EXPECT_GT(rec_process_pending_calls(), passes);
    EXPECT_EQ(rd(kUser + 0x40), 16u);
    EXPECT_EQ(rd(kUser + 0x10040), 0u) << "channel 1 is not the current one";
    wr(kUser + 0x48, 0x77);
    EXPECT_EQ(rd(kUser + 0x48), 0x77u) << "reference count";
    EXPECT_EQ(rd(kPfifo + NV_PFIFO_RUNOUT_STATUS), 0x10u);
}

// The interrupt must be enabled both in PGRAPH and in the PMC for the line to rise. Method 0x100
// with a nonzero word raises it, and the method behind it runs only after the acknowledgement.
TEST(PfifoThread, NotificationRaisesTheLineAndItsAcknowledgementDropsIt)
{
    host_channel();
    wr(0x140, 0xFFFFFFFF);
    wr(kPgraph + NV_PGRAPH_INTR_EN, kPgraphIntrError);
    push(0, {inc_hdr(0, 0, 1), kKelvinHandle, inc_hdr(0, 0x100, 1), 0x1234, inc_hdr(0, 0x110, 1), 0});
    rec_clear();
    user_put(24);
    ASSERT_TRUE(wait_for([] { return nv2a_irq_line(); }));
    EXPECT_EQ(rd(kPgraph + NV_PGRAPH_INTR), kPgraphIntrError);
    EXPECT_EQ(rd(0x100) & 0x1000u, 0x1000u) << "PMC shows PGRAPH";
    EXPECT_EQ(rd(kPgraph + NV_PGRAPH_TRAPPED_DATA), 0x1234u);
    // Gives the thread time to go wrong: without the pause, the check could pass merely because
    // the next method had not run yet.
    Sleep(20);
    EXPECT_FALSE(has_op("surface_update 0 1 1")) << "the fetcher waits for the acknowledgement";
    // Writing the bit back clears it, which drops the line at once and lets the fetcher continue.
    wr(kPgraph + NV_PGRAPH_INTR, kPgraphIntrError);
    EXPECT_FALSE(nv2a_irq_line()) << "a handled interrupt is not delivered again";
    EXPECT_EQ(rd(0x100), 0u);
    ASSERT_TRUE(wait_for([] { return has_op("surface_update 0 1 1"); }));
    EXPECT_EQ(user_get(), 24u);
    // Keeps later tests from raising the line.
    wr(0x140, 0);
}

// Fourteen words give a put of 56. Method 0x130 stops the fetcher before the last command, and
// only the write to the increment register lets it go on.
TEST(PfifoThread, FlipStallIsReleasedByTheIncrementRegister)
{
    host_channel();
    push(0, {inc_hdr(0, 0, 1), kKelvinHandle, inc_hdr(0, 0x128, 1), 2, inc_hdr(0, 0x120, 1), 1, inc_hdr(0, 0x124, 1), 0,
             inc_hdr(0, 0x12C, 1), 0, inc_hdr(0, 0x130, 1), 0, inc_hdr(0, 0x110, 1), 0});
    rec_clear();
    user_put(56);
    ASSERT_TRUE(wait_for([] { return has_op("flip_stall surface 21100000"); }));
    Sleep(20);
    EXPECT_EQ(rec_ops().size(), 2u) << "nothing after the stall";
    uint32_t gen = g_nv2a_display_gen.load();
    wr(kPgraph + NV_PGRAPH_INCREMENT, 2);
    // The write also steps the display generation, exactly once.
    EXPECT_EQ(g_nv2a_display_gen.load(), gen + 1);
    ASSERT_TRUE(wait_for([] { return rec_ops().size() == 3; }));
    EXPECT_EQ(rec_ops()[2], "surface_update 0 1 1");
    EXPECT_EQ(user_get(), 56u);
}

// The bind takes bytes 0 to 7 and the next header 8 to 11, so get stops at 12, on the data word of
// the method that is refused.
TEST(PfifoThread, LowMethodStallsAndIsLoggedOnce)
{
    host_channel();
    LogCapture log;
    push(0, {inc_hdr(0, 0, 1), kKelvinHandle, inc_hdr(0, 0x050, 1), 5});
    user_put(16);
    ASSERT_TRUE(wait_for([] { return user_get() == 12; }));
    // Each write of put starts another pass over the same word; the log must still hold a single
    // line.
    for (int i = 0; i < 5; i++) {
        user_put(16);
        Sleep(2);
    }
    EXPECT_EQ(user_get(), 12u) << "each pass stops there again";
    EXPECT_EQ(log.count("nv2a: guest method 050 on subchannel 0 at get 0000000c is not supported"), 1);
}

// The watch is only inserted here, never armed by the test, so the closed page proves that the
// thread's own pass did it.
TEST(PfifoThread, PassesArmTheWatches)
{
    const hwaddr w = kTrapArea + 0x70000;
    Watch watch(w, 0x1000);
    EXPECT_EQ(protection(w), (DWORD)PAGE_READWRITE);
    host_channel();  // its register writes wake the thread
    ASSERT_TRUE(wait_for([&] { return protection(w) == PAGE_NOACCESS; }));
}

}  // namespace
