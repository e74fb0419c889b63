/* Allocates contiguous, system, virtual and pool memory, writes and reads it
 * back, queries and frees it, reporting through DbgPrint.
 * args: -vk
 * expect-exit: 0
 * expect-log: DbgPrint: mm: 31 checks passed$
 * expect-nolog: FAIL
 * expect-log: MmAllocateContiguousMemory\(3000\) -> 87[0-9a-f]{6}$
 * expect-log: MmAllocateContiguousMemoryEx\(2000, 0-ffffff, align 10000, prot 4\) -> 80[0-9a-f]{2}0000$
 * expect-log: NtAllocateVirtualMemory\(00000000, 1800, type 3000, prot 4\) -> 00000000 8[89a-f][0-9a-f]{6}$
 * expect-log: NtFreeVirtualMemory\(8[89a-f][0-9a-f]{3}000, 10000, 8000\) -> 00000000$
 * expect-log: ExFreePool\([0-9a-f]{8}\): bad block
 * expect-log: MmClaimGpuInstanceMemory\(4000\) -> 83ff0000
 */
#include "title.h"

/* Takes each kind of memory through the same cycle: allocate, check address and rounding, write a
   pattern, read it back, free, and confirm that the block is gone. Each check has a fixed number,
   which is all that a failure line prints, and failures do not stop the run. The groups free what
   they allocate and share just the two counters, from which title_main picks the closing message.
   The expected log names the total, so adding or removing a check means changing that number too. */
KIMPORT(MmAllocateContiguousMemory);
KIMPORT(MmAllocateContiguousMemoryEx);
KIMPORT(MmFreeContiguousMemory);
KIMPORT(MmAllocateSystemMemory);
KIMPORT(MmFreeSystemMemory);
KIMPORT(MmGetPhysicalAddress);
KIMPORT(MmQueryAllocationSize);
KIMPORT(MmQueryStatistics);
KIMPORT(MmClaimGpuInstanceMemory);
KIMPORT(NtAllocateVirtualMemory);
KIMPORT(NtFreeVirtualMemory);
KIMPORT(NtQueryVirtualMemory);
KIMPORT(ExAllocatePoolWithTag);
KIMPORT(ExQueryPoolBlockSize);
KIMPORT(ExFreePool);
KIMPORT(DbgPrint);

/* Seven 32-bit words that NtQueryVirtualMemory fills in; the field order is the layout the kernel
   writes. */
typedef struct {
    u32 BaseAddress, AllocationBase, AllocationProtect, RegionSize, State, Protect, Type;
} MemInfo;

/* Nine 32-bit words, 36 bytes in all, the Length that queries() expects to be accepted. */
typedef struct {
    u32 Length, TotalPhysicalPages, AvailablePages, VirtualCommitted, VirtualReserved, CachePages, PoolPages,
        StackPages, ImagePages;
} MmStats;

/* The first 128 MiB from 0x80000000; GUEST_RAM covers 256 MiB from the same start. Both evaluate
   their argument twice. */
#define LOW_WINDOW(a) ((a) >= 0x80000000u && (a) < 0x88000000u)
#define GUEST_RAM(a) ((a) >= 0x80000000u && (a) < 0x90000000u)

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("mm: FAIL check %u\n", what);
    }
}

/* Seed 1 gives 1, 8, 15 and so on, repeating every 256 bytes. Live blocks get different seeds, so
   two that overlapped at a page boundary would differ in each byte. */
static void fill(u32 a, u32 n, u8 seed)
{
    u8* p = (u8*)a;
    for (u32 i = 0; i < n; i++) p[i] = (u8)(seed + i * 7);
}

static int holds(u32 a, u32 n, u8 seed)
{
    /* Volatile makes each byte a real load, so the compiler cannot answer from the values fill()
       has just stored. */
    const volatile u8* p = (const volatile u8*)a;
    for (u32 i = 0; i < n; i++)
        if (p[i] != (u8)(seed + i * 7)) return 0;
    return 1;
}

static int zeros(u32 a, u32 n)
{
    const volatile u8* p = (const volatile u8*)a;
    for (u32 i = 0; i < n; i++)
        if (p[i]) return 0;
    return 1;
}

static void contiguous_and_system(void)
{
    u32 c = MmAllocateContiguousMemory(0x3000);
    check(LOW_WINDOW(c) && LOW_WINDOW(c + 0x2FFF) && (c & 0xFFF) == 0, 1);
    fill(c, 0x3000, 1);
    check(holds(c, 0x3000, 1), 2);
    check(MmGetPhysicalAddress(c + 0x10) == c + 0x10 - 0x80000000u, 3);
    check(MmQueryAllocationSize(c) == 0x3000, 4);

    /* The limits are physical: below 16 MiB, aligned to 64 KiB. In virtual addresses the block
       must therefore end by 0x81000000. */
    u32 e = MmAllocateContiguousMemoryEx(0x2000, 0, 0xFFFFFF, 0x10000, 4);
    check(e >= 0x80000000u && e + 0x2000 <= 0x81000000u && (e & 0xFFFF) == 0, 5);
    fill(e, 0x2000, 2);
    /* The first block is read again while both are live, to show that the second does not overlap
       it. */
    check(holds(e, 0x2000, 2) && holds(c, 0x3000, 1), 6);
    MmFreeContiguousMemory(c);
    MmFreeContiguousMemory(e);
    check(MmQueryAllocationSize(c) == 0 && MmQueryAllocationSize(e) == 0, 7);

    u32 s = MmAllocateSystemMemory(0x1800, 4);
    check(LOW_WINDOW(s) && s >= 0x80010000u, 8);
    /* The request of 0x1800 bytes takes two whole pages, so 0x2000 bytes are readable, and the
       free below returns 2 pages. */
    check(zeros(s, 0x2000), 9);
    fill(s, 0x1800, 3);
    check(holds(s, 0x1800, 3), 10);
    check(MmFreeSystemMemory(s, 0x1800) == 2, 11);
}

static void virtual_memory(void)
{
    u32 base = 0, size = 0x1800;
    MemInfo mi;
    /* Type 0x3000 reserves and commits in one call, and a base of 0 lets the kernel choose the
       address. Both base and size are written back. */
    check(NtAllocateVirtualMemory(&base, 0, &size, 0x3000, 4) == 0, 12);
    /* The size comes back rounded to pages, 0x2000, while the reservation behind it spans 64 KiB. */
    check(base >= 0x88000000u && GUEST_RAM(base + 0xFFFF) && (base & 0xFFFF) == 0 && size == 0x2000, 13);
    check(zeros(base, 0x2000), 14);
    fill(base, 0x2000, 4);
    check(holds(base, 0x2000, 4), 15);
    check(NtQueryVirtualMemory(base, &mi) == 0 && mi.BaseAddress == base && mi.AllocationBase == base &&
              mi.RegionSize == 0x2000 && mi.State == 0x1000 && mi.Protect == 4 && mi.Type == 0x20000,
          16);
    /* The address is rounded down to its page, base + 0x2000. From there the rest of the
       reservation is uncommitted: 0x10000 - 0x2000 = 0xE000. */
    check(NtQueryVirtualMemory(base + 0x2345, &mi) == 0 && mi.BaseAddress == base + 0x2000 &&
              mi.RegionSize == 0xE000 && mi.State == 0x2000 && mi.Protect == 0,
          17);

    /* Commits the third page inside the existing reservation. The committed region must grow to
       0x3000 with the old contents intact. */
    u32 more = base + 0x2000, msize = 0x1000;
    check(NtAllocateVirtualMemory(&more, 0, &msize, 0x1000, 4) == 0 && more == base + 0x2000 && msize == 0x1000, 18);
    check(NtQueryVirtualMemory(base, &mi) == 0 && mi.RegionSize == 0x3000 && holds(base, 0x2000, 4), 19);
    /* Counts the whole reservation, not the 0x3000 bytes committed. */
    check(MmQueryAllocationSize(base) == 0x10000, 20);

    /* Size 0 with type 0x8000 releases the whole reservation, even from an address inside it; the
       real base and size are written back. */
    u32 fbase = base + 0x1234, fsize = 0;
    check(NtFreeVirtualMemory(&fbase, &fsize, 0x8000) == 0 && fbase == base && fsize == 0x10000, 21);
    check(MmQueryAllocationSize(base) == 0 && NtQueryVirtualMemory(base, &mi) == 0 && mi.AllocationProtect == 0 &&
              mi.RegionSize == 0x1000,
          22);
}

static void pool(void)
{
    u32 p = ExAllocatePoolWithTag(100, 0x74736554);
    check(p >= 0x88000000u && GUEST_RAM(p) && (p & 15) == 0, 23);
    /* 100 bytes round up to the next multiple of 16, and all 112 are usable. */
    check(ExQueryPoolBlockSize(p) == 112, 24);
    check(zeros(p, 112), 25);
    fill(p, 112, 5);
    check(holds(p, 112, 5), 26);
    ExFreePool(p);
    check(ExQueryPoolBlockSize(p) == 0, 27);
    ExFreePool(p); /* a second release is refused and logged */
}

static void queries(void)
{
    MmStats st;
    memset(&st, 0, sizeof st);
    /* Length has to be set before the call, because the kernel compares it with the size it
       expects. */
    st.Length = sizeof st;
    check(MmQueryStatistics(&st) == 0 && st.Length == 36 && st.TotalPhysicalPages == 0x8000 && st.AvailablePages > 0 &&
              st.AvailablePages < 0x8000 && st.StackPages == 64 && st.ImagePages == 1200,
          28);

    /* A buffer of the wrong length is refused and nothing is written past it. */
    struct {
        /* Eight words are 32 bytes, four short of the full structure, so the canary lies where a
           ninth word would be written. */
        u32 w[8];
        u32 canary;
    } shrt;
    memset(&shrt, 0x5A, sizeof shrt);
    shrt.w[0] = 32;
    check(MmQueryStatistics(&shrt) == 0xC000000Du && shrt.w[0] == 32 && shrt.w[1] == 0x5A5A5A5Au &&
              shrt.canary == 0x5A5A5A5Au,
          29);

    u32 pad = 0;
    /* The returned address and the padding meet at 0x84000000: 0x83FF0000 + 0x10000. */
    check(MmClaimGpuInstanceMemory(0x4000, &pad) == 0x83FF0000u && pad == 0x10000, 30);
    /* The last byte of the 256 MiB range; translation subtracts 0x80000000, and nothing has to be
       allocated there. */
    check(MmGetPhysicalAddress(0x8FFFFFFFu) == 0x0FFFFFFF, 31);
}

void title_main(void)
{
    contiguous_and_system();
    virtual_memory();
    pool();
    queries();
    if (failed)
        DbgPrint("mm: FAIL %u of %u checks\n", failed, checks);
    else
        DbgPrint("mm: %u checks passed\n", checks);
}
