/*
 * Calls kernel routines at the register and stack level and reads back what they log, for the
 * kernel tests. A static initializer opens the log and starts the kernel before main, so the tests
 * find it running. A test looks a routine up by ordinal with find_export and hands the address to
 * call_probe, which sets up registers and stack words for the assembly stub and returns result and
 * stack balance. LogCapture points the log at a new file and remembers how far it has read, so
 * each take() returns just the newer text.
 */
#include "ktest.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "log.h"

// The kernel as start-up leaves it, before any test runs. The log opens first,
// as at start-up: the kernel threads log as soon as they run.
static bool boot_kernel()
{
    char dir[MAX_PATH], path[MAX_PATH + 64];
    GetTempPathA(sizeof dir, dir);
    snprintf(path, sizeof path, "%swm_ktest_%lu_boot.log", dir, GetCurrentProcessId());
    log_init(path);
    ke_init();
    misc_init();
    return true;
}
static const bool g_kernel_ready = boot_kernel();

// uint64_t call_probe_asm(void* fn, uint32_t ecx, uint32_t edx, uint32_t n, const uint32_t* words,
//                         int32_t* left, void** return_addr)
__asm__(R"(
    .text
    .globl _call_probe_asm
_call_probe_asm:
    push %ebp
    mov %esp, %ebp
    push %ebx
    push %esi
    push %edi
    mov 20(%ebp), %ecx
    mov 24(%ebp), %esi
    mov %esp, %edi
1:  test %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    dec %ecx
    jmp 1b
2:  mov 12(%ebp), %ecx
    mov 16(%ebp), %edx
    call *8(%ebp)
_call_probe_after:
    mov %edi, %ecx
    sub %esp, %ecx
    mov %edi, %esp
    mov 28(%ebp), %ebx
    mov %ecx, (%ebx)
    mov 32(%ebp), %ebx
    movl $_call_probe_after, (%ebx)
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
)");

// Words are pushed from the last to words[0], so words[0] ends up next to the return address. EDI
// keeps the stack pointer from before the pushes; left is that value minus ESP after the call.
// With three words, a routine that pops its arguments gives 0 and a cdecl one gives 12. The stack
// is then restored from EDI either way, which relies on the routine preserving EDI.
extern "C" uint64_t call_probe_asm(void* fn, uint32_t ecx, uint32_t edx, uint32_t n, const uint32_t* words,
                                   int32_t* left, void** return_addr);

ProbeResult call_probe(void* fn, CallForm form, const std::vector<uint32_t>& args)
{
    ProbeResult r{};
    uint32_t ecx = 0, edx = 0;
    std::vector<uint32_t> stack = args;
    if (form == FORM_FAST) {
        if (!stack.empty()) ecx = stack[0];
        if (stack.size() > 1) edx = stack[1];
        // Drops the words that went into registers, at most two, so a call with one or no argument
        // erases no more than it has.
        stack.erase(stack.begin(), stack.begin() + (stack.size() < 2 ? stack.size() : 2));
    }
    r.ret = call_probe_asm(fn, ecx, edx, (uint32_t)stack.size(), stack.data(), &r.left, &r.return_addr);
    return r;
}

namespace {
struct TryArg {
    CRITICAL_SECTION* cs;
    bool got;
};

DWORD WINAPI try_lock(void* p)
{
    TryArg* a = (TryArg*)p;
    a->got = TryEnterCriticalSection(a->cs);
    if (a->got) LeaveCriticalSection(a->cs);
    return 0;
}
}  // namespace

bool free_for_others(CRITICAL_SECTION* cs)
{
    TryArg a = {cs, false};
    HANDLE t = CreateThread(nullptr, 0, try_lock, &a, 0, nullptr);
    // The thread uses a, which lives on this stack frame, so the wait must finish before
    // returning.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return a.got;
}

const KernelExport* find_export(uint16_t ordinal)
{
    for (const KernelExport* e = g_kernel_exports; e->name; e++)
        if (e->ordinal == ordinal) return e;
    return nullptr;
}

LogCapture::LogCapture()
{
    static std::atomic<int> serial{0};
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    char name[MAX_PATH + 64];
    snprintf(name, sizeof name, "%swm_ktest_%lu_%d.log", dir, GetCurrentProcessId(), serial++);
    path_ = name;
    log_init(path_.c_str());
}

std::string LogCapture::take()
{
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    // A log that has not grown gives an empty string instead of an out-of-range substr.
    std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
    seen_ = all.size();
    return fresh;
}

std::vector<std::string> LogCapture::lines_with(const std::string& needle)
{
    std::vector<std::string> out;
    std::stringstream ss(take());
    for (std::string l; std::getline(ss, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
}
