/*
 * Runs small pieces of machine code against trapped address windows and records what happens.
 * setup() registers the windows and installs the front exception handler, so it comes before code
 * that touches them. A test builds bytes with call2() or routine(), copies them with place() into
 * space from title_alloc() or outside_alloc(), and executes them. Accesses end in a window's
 * callback, which logs or counts them, while the front handler counts exceptions on their way.
 * Code from routine() has the addresses of the single g_blk built in, so its runs must not
 * overlap.
 */
#include "mmio_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log.h"
#include "xbe.h"

namespace mt {

uint8_t g_win_mem[kWinSize];
std::vector<Access> g_win_log;
volatile LONG g_win_faults, g_breakpoints, g_privileged, g_privileged_as_av;
void (*volatile g_front_hook)(EXCEPTION_POINTERS* ep);
RunBlock g_blk;

bool g_handler_saw_df;

// Runtime code on the trap's paths expects the direction flag clear and may use
// SSE, MXCSR and the x87 stack (deeply, as library maths does): the test
// window's handlers check the one and do all of the rest.

static void clobber_fp()
{
    uint32_t fl;
    asm volatile("pushfl\n popl %0" : "=r"(fl));
    if (fl & 0x400) g_handler_saw_df = true;
    // Eight pushes fill the whole x87 stack, so values the interrupted code kept there survive
    // only if they were saved before the callback ran. The eight pops leave the stack empty again.
    asm volatile(
        "xorps %%xmm0, %%xmm0\n xorps %%xmm1, %%xmm1\n xorps %%xmm2, %%xmm2\n xorps %%xmm3, %%xmm3\n"
        "xorps %%xmm4, %%xmm4\n xorps %%xmm5, %%xmm5\n xorps %%xmm6, %%xmm6\n xorps %%xmm7, %%xmm7\n"
        "fldz\n fldz\n fldz\n fldz\n fldz\n fldz\n fldz\n fldz\n"
        "fstp %%st(0)\n fstp %%st(0)\n fstp %%st(0)\n fstp %%st(0)\n"
        "fstp %%st(0)\n fstp %%st(0)\n fstp %%st(0)\n fstp %%st(0)\n"
        "fnclex\n"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "st", "st(1)", "st(2)", "st(3)",
          "st(4)", "st(5)", "st(6)", "st(7)");
    uint32_t m = 0x1F80;
    asm volatile("ldmxcsr %0" : : "m"(m));
}

static uint32_t win_rd(void*, uint32_t off, unsigned size)
{
    clobber_fp();
    // Starting from zero makes narrow reads zero-extended: a one-byte read of 0x80 returns and
    // logs 0x00000080.
    uint32_t v = 0;
    memcpy(&v, g_win_mem + off, size);
    g_win_log.push_back({'R', off, size, v});
    return v;
}

static void win_wr(void*, uint32_t off, uint32_t value, unsigned size)
{
    clobber_fp();
    memcpy(g_win_mem + off, &value, size);
    g_win_log.push_back({'W', off, size, value});
}

volatile LONG g_stress_reads, g_stress_writes, g_stress_bad;

static uint32_t stress_rd(void*, uint32_t off, unsigned size)
{
    InterlockedIncrement(&g_stress_reads);
    if (size != 4) InterlockedIncrement(&g_stress_bad);
    return stress_value(off);
}

static void stress_wr(void*, uint32_t off, uint32_t value, unsigned size)
{
    InterlockedIncrement(&g_stress_writes);
    // At offset 0x4C the expected value is 0xA500004C + 0x01000000 = 0xA600004C; at 0x48 it is
    // plain 0x01000000.
    uint32_t want = (off & 0xF) == kStressAddOff ? stress_value(off) + kStressEcx : kStressEcx;
    if (size != 4 || value != want) InterlockedIncrement(&g_stress_bad);
}

// Windows guarantees only 4-byte stack alignment on 32-bit callbacks, while the compiler may
// assume 16 for SSE spills, hence the realignment.
__attribute__((force_align_arg_pointer)) static LONG CALLBACK front_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    switch (rec->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: {
        uint32_t a = (uint32_t)rec->ExceptionInformation[1];
        // The unsigned difference tests both bounds at once: addresses below kWin wrap to large
        // values. The 0x200000 span also takes in the stress window, which starts 0x100000 higher.
        if (a - kWin < 0x200000) InterlockedIncrement(&g_win_faults);
        // Windows can report a privileged instruction as an access violation at 0xFFFFFFFF, so
        // this form counts in both totals.
        if (a == 0xFFFFFFFFu) {
            InterlockedIncrement(&g_privileged);
            InterlockedIncrement(&g_privileged_as_av);
        }
        break;
    }
    case EXCEPTION_BREAKPOINT: {
        uint32_t a = (uint32_t)(uintptr_t)rec->ExceptionAddress;
        if (a >= 0x11000 && a < 0x4B0000) InterlockedIncrement(&g_breakpoints);
        break;
    }
    case STATUS_PRIVILEGED_INSTRUCTION:
        InterlockedIncrement(&g_privileged);
        break;
    }
    // The pointer is read once into a local, so a test clearing the hook meanwhile cannot turn the
    // call into one through null.
    if (auto hook = g_front_hook) hook(ep);
    return EXCEPTION_CONTINUE_SEARCH;
}

static uint8_t* g_title_next = xbe_region;
static uint8_t* g_outside;
static size_t g_outside_used;

void setup()
{
    static bool done;
    if (done) return;
    done = true;
    mmio_register_c(kWin, kWinSize, win_rd, win_wr, nullptr, "test");
    mmio_register_c(kStressWin, kStressSize, stress_rd, stress_wr, nullptr, "stress");
    // MEM_COMMIT alone succeeds only on reserved addresses, so the window's range must be reserved
    // by now. PAGE_NOACCESS keeps accesses faulting although the page is committed.
    if (!VirtualAlloc((void*)(uintptr_t)kWin, 0x1000, MEM_COMMIT, PAGE_NOACCESS)) abort();
    if (VirtualAlloc((void*)(uintptr_t)kRam, kRamSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE) !=
        (void*)(uintptr_t)kRam)
        abort();
    g_outside = (uint8_t*)VirtualAlloc(nullptr, 0x400000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!g_outside) abort();
    // The argument 1 puts the handler at the head of the list, ahead of those added earlier; one
    // added at the head later would run before it.
    AddVectoredExceptionHandler(1, front_handler);
}

void commit_window_memory(uint32_t addr, uint32_t size)
{
    if (mmio_commit_memory(addr, size) != (void*)(uintptr_t)addr) abort();
}

bool patch_enabled()
{
    const char* v = getenv("XB_NO_MMIO_PATCH");
    // Any non-empty value turns rewriting off, even "0".
    return !(v && *v);
}

uint8_t* title_alloc(size_t n, unsigned align)
{
    // Rounds up to align, which must be a power of two: 0x11003 with align 16 gives 0x11010.
    uintptr_t p = ((uintptr_t)g_title_next + align - 1) & ~(uintptr_t)(align - 1);
    if (p + n > 0x4B0000) abort();
    g_title_next = (uint8_t*)(p + n);
    return (uint8_t*)p;
}

uint8_t* title_alloc_mod64(size_t n, unsigned residue)
{
    // The 64 spare bytes leave room for the shift. With n = 8, residue = 61 and an aligned base of
    // 0x20000, the code occupies 0x2003D to 0x20044 and crosses a 64-byte boundary.
    uintptr_t p = (uintptr_t)title_alloc(n + 64, 64) + residue;
    return (uint8_t*)p;
}

uint8_t* outside_alloc(size_t n)
{
    size_t at = (g_outside_used + 15) & ~(size_t)15;
    if (at + n > 0x400000) abort();
    g_outside_used = at + n;
    return g_outside + at;
}

uint8_t* place(uint8_t* at, const std::vector<uint8_t>& code)
{
    memcpy(at, code.data(), code.size());
    FlushInstructionCache(GetCurrentProcess(), at, code.size());
    return at;
}

std::vector<uint8_t> bytes(std::initializer_list<long long> items)
{
    std::vector<uint8_t> out;
    for (long long v : items) {
        // Negative values also become words: -1 gives FF FF FF FF. A word of 0xFF or less must be
        // spelled out as four bytes, since 0x10 alone yields one.
        if (v > 0xFF || v < 0) {
            for (int k = 0; k < 4; k++) out.push_back((uint8_t)(v >> (8 * k)));
        } else {
            out.push_back((uint8_t)v);
        }
    }
    return out;
}

static void op_abs(std::vector<uint8_t>& c, std::initializer_list<uint8_t> op, const void* addr)
{
    c.insert(c.end(), op);
    uint32_t a = (uint32_t)(uintptr_t)addr;
    for (int k = 0; k < 4; k++) c.push_back((uint8_t)(a >> (8 * k)));
}

std::vector<uint8_t> routine(const std::vector<uint8_t>& insn, size_t* insn_off)
{
    RunBlock& b = g_blk;
    std::vector<uint8_t> c = {0x60, 0x9C};       // pushad, pushfd
    op_abs(c, {0x89, 0x25}, &b.host_esp);        // mov [host_esp], esp
    op_abs(c, {0x0F, 0xAE, 0x1D}, &b.host_mxcsr);  // stmxcsr [host_mxcsr]
    for (uint8_t r = 0; r < 8; r++) op_abs(c, {0x0F, 0x10, (uint8_t)(0x05 | r << 3)}, b.xmm_in[r]);  // movups
    op_abs(c, {0x0F, 0xAE, 0x15}, &b.mxcsr_in);  // ldmxcsr [mxcsr_in]
    op_abs(c, {0x80, 0x3D}, &b.use_x87);         // cmp byte [use_x87], 0
    // The leading 0 is the immediate of the cmp; the jump skips 12 bytes, two loads of 6 bytes
    // each.
    c.insert(c.end(), {0x00, 0x74, 0x0C});       // je over the two loads
    op_abs(c, {0xDD, 0x05}, &b.x87_in[0]);       // fld qword [x87_in]
    op_abs(c, {0xDD, 0x05}, &b.x87_in[1]);
    // The flags are loaded after the cmp, which would change them; the register loads that follow
    // are plain movs and leave them alone.
    op_abs(c, {0xFF, 0x35}, &b.in_flags);        // push dword [in_flags]
    c.push_back(0x9D);                           // popfd
    for (uint8_t r = 0; r < 8; r++)
        if (r != MMIO_ESP) op_abs(c, {0x8B, (uint8_t)(0x05 | r << 3)}, &b.in[r]);  // mov reg, [in]
    op_abs(c, {0x89, 0x25}, &b.esp_before);      // mov [esp_before], esp
    *insn_off = c.size();
    c.insert(c.end(), insn.begin(), insn.end());
    // Again only movs, so the instruction's flags are still intact for the pushfd, and ESP is
    // stored before that push moves it.
    for (uint8_t r = 0; r < 8; r++) op_abs(c, {0x89, (uint8_t)(0x05 | r << 3)}, &b.out[r]);  // mov [out], reg
    c.push_back(0x9C);                           // pushfd
    op_abs(c, {0x8F, 0x05}, &b.out_flags);       // pop dword [out_flags]
    c.insert(c.end(), {0x8B, 0x04, 0x24});       // mov eax, [esp]
    op_abs(c, {0xA3}, &b.out_top);
    for (uint8_t r = 0; r < 8; r++) op_abs(c, {0x0F, 0x11, (uint8_t)(0x05 | r << 3)}, b.xmm_out[r]);  // movups
    op_abs(c, {0x0F, 0xAE, 0x1D}, &b.mxcsr_out);  // stmxcsr [mxcsr_out]
    op_abs(c, {0x0F, 0xAE, 0x15}, &b.host_mxcsr); // ldmxcsr [host_mxcsr]
    op_abs(c, {0x80, 0x3D}, &b.use_x87);
    c.insert(c.end(), {0x00, 0x74, 0x0C});
    // Values come off in reverse: if the instruction leaves the x87 stack alone, x87_out[0] equals
    // x87_in[1].
    op_abs(c, {0xDD, 0x1D}, &b.x87_out[0]);      // fstp qword [x87_out]
    op_abs(c, {0xDD, 0x1D}, &b.x87_out[1]);
    // Reloading ESP from memory lets the return work even if the instruction moved the stack
    // pointer.
    op_abs(c, {0x8B, 0x25}, &b.host_esp);        // mov esp, [host_esp]
    c.insert(c.end(), {0x9D, 0x61, 0xC3});       // popfd, popad, ret
    return c;
}

void run(const uint8_t* code) { ((void(__cdecl*)())(uintptr_t)code)(); }

std::vector<uint8_t> call2(const std::vector<uint8_t>& insns, size_t* insn_off)
{
    static const uint8_t head[] = {
        0x53,                    // push ebx
        0x8B, 0x5C, 0x24, 0x08,  // mov ebx, [esp+8]
        0x8B, 0x4C, 0x24, 0x0C,  // mov ecx, [esp+12]
        0x31, 0xC0,              // xor eax, eax
    };
    // EBX is saved because cdecl callers expect it preserved; that push puts the first argument at
    // esp+8. The inserted code must leave the stack balanced for the pop and ret.
    std::vector<uint8_t> c(head, head + sizeof head);
    *insn_off = c.size();
    for (uint8_t b : insns) c.push_back(b);
    c.push_back(0x5B);  // pop ebx
    c.push_back(0xC3);  // ret
    return c;
}

LogCapture::LogCapture()
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    static int n;
    char name[MAX_PATH + 64];
    snprintf(name, sizeof name, "%swm_cpu_%lu_%d.log", dir, GetCurrentProcessId(), n++);
    path = name;
    log_init(path.c_str());
}

std::string LogCapture::text() const
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int LogCapture::count(const std::string& needle) const
{
    std::string t = text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
    return n;
}

}  // namespace mt
