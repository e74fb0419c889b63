/*
 * Collects diagnostics about the running process: it logs crashes, dumps thread stacks, watches
 * for stalled or hung frames, samples long DPCs, counts GetExitCodeThread calls, reports
 * trace-point hits and profiles by sampling. The dumps, the DPC sampler and the profiler share
 * capture_thread, which copies a suspended thread's state into a prepared buffer so that naming
 * and logging can wait until it runs again. Addresses are named from the executable's own COFF
 * symbols or from the loaded modules. debug_init starts the background watch, and environment
 * variables switch on several of the other parts.
 */
#include "debug.h"

#include <windows.h>
#include <dbghelp.h>
#include <mmsystem.h>
#include <tlhelp32.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "log.h"
#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/nv2a.h"
#include "nv2a/pgraph/profile.h"
#include "xbe.h"

// The thread id that XB_PROFILE_GPU_ONLY narrows the profiler to. It is read once, after the
// profiler's start delay; 0 leaves the profiler sampling every other thread.
volatile unsigned long g_glcp_thread = 0;

// The end of the runtime's code in the image (the linker's mark after the
// code input sections); the runtime's code runs from the end of the title region.
extern "C" char etext[];

namespace {

// Any non-empty value counts as on, so setting a variable to 0 still enables its feature.
bool env_on(const char* name)
{
    const char* v = getenv(name);
    return v && *v;
}

// A result of 0 can mean an unreadable address as well as a stored zero, so callers use it for
// display or where zero means nothing to follow.
uint32_t word_at(uint32_t a) { return mem_readable_span((const void*)(uintptr_t)a, 4) == 4 ? *(uint32_t*)(uintptr_t)a : 0; }

// The largest window of `max_words` halved down to 16 words from sp that is
// wholly readable, or 0.
uint32_t window_words(uint32_t sp, uint32_t max_words)
{
    size_t span = mem_readable_span((const void*)(uintptr_t)sp, (size_t)max_words * 4) / 4;
    // With 2048 words wanted and 700 readable, 2048 and 1024 fail and 512 is returned.
    for (uint32_t n = max_words; n >= 16; n /= 2)
        if (span >= n) return n;
    return 0;
}

// Appends to a fixed buffer, keeping it terminated and never past `size`.
struct Text {
    char* buf;
    size_t size;
    size_t len = 0;
    Text(char* b, size_t n) : buf(b), size(n) { buf[0] = 0; }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once only the terminator fits, further appends do nothing, so callers may keep adding
        // without checking.
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text would have had. With size 80, len 70 and n
        // 18 the text was cut, so len becomes 79, the position of the terminator.
        if (n > 0) len = len + (size_t)n < size ? len + n : size - 1;
    }
};

// Whether the bytes before w encode a call that returns to w: CALL rel32, or
// CALL r/m32 (FF /2) of 6, 2 or 3 bytes.
bool follows_call(uint32_t w)
{
    // The longest form is 6 bytes, so checking those 6 at once covers each read below.
    if (mem_readable_span((const void*)(uintptr_t)(w - 6), 6) != 6) return false;
    const uint8_t* p = (const uint8_t*)(uintptr_t)w;
    // The middle three bits of the ModRM byte select the operation, and 2 is CALL: in FF D0 (call
    // eax), 0xD0 >> 3 & 7 is 2.
    auto call_modrm = [](uint8_t m) { return ((m >> 3) & 7) == 2; };
    // This compares bytes and does not disassemble, so data that happens to look like a call also
    // passes. Callers treat a match as a likely return address, not a proven one.
    return p[-5] == 0xE8 || (p[-6] == 0xFF && call_modrm(p[-5])) || (p[-2] == 0xFF && call_modrm(p[-1])) ||
           (p[-3] == 0xFF && call_modrm(p[-2]));
}

// ---- Symbols of the executable's own COFF table.

struct Sym {
    uint32_t addr;
    bool func;
    std::string name;
};

// The linker's decoration undone: the leading underscore, a stdcall or
// fastcall argument size, and C++ mangling.
std::string plain_name(const std::string& raw)
{
    std::string n = raw;
    if (!n.empty() && (n[0] == '_' || n[0] == '@')) n.erase(0, 1);
    size_t at = n.rfind('@');
    // The suffix goes only when nothing but digits follows the last @, so _foo@12 becomes foo
    // while other names with an @ stay whole.
    if (at != std::string::npos && at > 0 && at + 1 < n.size() &&
        n.find_first_not_of("0123456789", at + 1) == std::string::npos)
        n.resize(at);
    // A mangled name starts with two underscores in the table, one of them the linker's, so after
    // the strip above it begins with _Z.
    if (n.compare(0, 2, "_Z") == 0) {
        int st = 0;
        char* d = abi::__cxa_demangle(n.c_str(), nullptr, nullptr, &st);
        if (d && st == 0) n = d;
        // The demangler returns malloc memory, or null on failure, in which case the mangled name
        // stays and free does nothing.
        free(d);
    }
    return n;
}

// Reads the symbol table from the executable's file on disk, since the loader does not map it. The
// ok flag chains the checks: each header field is read only after the earlier ones passed, and any
// failure yields an empty list, so addresses merely go unnamed.
std::vector<Sym> load_symbols()
{
    std::vector<Sym> out;
    char path[MAX_PATH];
    DWORD plen = GetModuleFileNameA(nullptr, path, sizeof path);
    if (!plen || plen >= sizeof path) return out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    std::vector<uint8_t> head(4096);
    long file_size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    bool ok = file_size >= 1024 && fseek(f, 0, SEEK_SET) == 0 &&
              fread(head.data(), 1, head.size() < (size_t)file_size ? head.size() : (size_t)file_size, f) > 0x40;
    auto rd16 = [](const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; };
    auto rd32 = [](const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; };
    uint32_t nt = ok ? rd32(&head[0x3C]) : 0;
    // 0x4550 is the signature PE read as a little-endian word; 24 bytes cover it and the file
    // header after it.
    ok = ok && nt + 24 <= head.size() && rd32(&head[nt]) == 0x4550;
    uint16_t nsec = ok ? rd16(&head[nt + 6]) : 0, optsz = ok ? rd16(&head[nt + 20]) : 0;
    uint32_t symptr = ok ? rd32(&head[nt + 12]) : 0, nsyms = ok ? rd32(&head[nt + 16]) : 0;
    uint32_t sect = nt + 24 + optsz;
    // Each symbol record takes 18 bytes and the string table follows directly, starting with its
    // own 4-byte size, hence the extra 4.
    ok = ok && optsz >= 32 && sect + 40u * nsec <= head.size() && symptr && nsyms &&
         (uint64_t)symptr + 18ull * nsyms + 4 <= (uint64_t)file_size;
    std::vector<uint8_t> tab;
    if (ok) {
        // Reading from the symbols to the end of the file brings the string table along in the
        // same buffer.
        tab.resize((size_t)file_size - symptr);
        ok = fseek(f, (long)symptr, SEEK_SET) == 0 && fread(tab.data(), 1, tab.size(), f) == tab.size();
    }
    fclose(f);
    if (!ok) return out;
    // This is the base written in the header, so the computed addresses match an image running at
    // that base.
    uint32_t image_base = rd32(&head[nt + 24 + 28]);
    // Name offsets count from the start of the string table with its size field included, so this
    // pointer must not skip those 4 bytes.
    const uint8_t* strings = tab.data() + 18ull * nsyms;
    size_t strings_size = tab.size() - 18ull * nsyms;
    for (uint32_t i = 0; i < nsyms; i++) {
        const uint8_t* s = tab.data() + 18ull * i;
        int16_t section = (int16_t)rd16(s + 12);
        uint16_t type = rd16(s + 14);
        uint8_t cls = s[16], naux = s[17];
        // Drops undefined and absolute symbols, whose section numbers are below 1, and keeps the
        // external and static storage classes.
        if (section >= 1 && section <= nsec && (cls == 2 || cls == 3)) {
            std::string name;
            // Four zero bytes mean the name lives in the string table at the offset that follows.
            // Otherwise it is stored inline in 8 bytes, without a terminator when it fills them,
            // hence the strnlen.
            if (rd32(s) == 0) {
                uint32_t off = rd32(s + 4);
                if (off < strings_size) name.assign((const char*)strings + off, strnlen((const char*)strings + off,
                                                                                         strings_size - off));
            } else {
                name.assign((const char*)s, strnlen((const char*)s, 8));
            }
            // Names with a leading dot are mostly sections such as .text, which would hide the
            // function at the same address.
            if (!name.empty() && name[0] != '.') {
                uint32_t va = rd32(&head[sect + 40u * (section - 1) + 12]);
                out.push_back({image_base + va + rd32(s + 8), (type & 0xFFF0) == 0x20, plain_name(name)});
            }
        }
        // Auxiliary records follow their symbol and occupy table slots of the same size; reading
        // them as symbols would produce garbage.
        i += naux;
    }
    // The order by address is what the binary search in symbolize_in relies on.
    std::stable_sort(out.begin(), out.end(), [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
    return out;
}

// The first call reads the file and allocates; later ones return the same table. A caller about to
// suspend threads must therefore have called it beforehand.
const std::vector<Sym>& symbols()
{
    static const std::vector<Sym> syms = load_symbols();
    return syms;
}

// A loaded module's range and file name.
struct Module {
    uint32_t base, end;
    char name[64];
};

const char* base_name(const char* path)
{
    const char* s = strrchr(path, '\\');
    return s ? s + 1 : path;
}

// Asks the loader, so it must not run while another thread is suspended. The flags leave the
// module's reference count alone, so there is nothing to release. end stays 0, since callers of
// this path use only the base and the name.
bool module_of(uint32_t a, Module* m)
{
    HMODULE h = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)(uintptr_t)a, &h) ||
        !h)
        return false;
    char path[MAX_PATH];
    if (!GetModuleFileNameA(h, path, sizeof path)) return false;
    m->base = (uint32_t)(uintptr_t)h;
    m->end = 0;
    snprintf(m->name, sizeof m->name, "%s", base_name(path));
    return true;
}

// The process's modules, taken once per dump so that naming thousands of
// stack words does not ask the loader for each.
std::vector<Module> module_list()
{
    std::vector<Module> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    // An empty list is a valid result: addresses outside the title and the runtime then stay
    // unnamed.
    if (snap == INVALID_HANDLE_VALUE) return out;
    MODULEENTRY32 me = {};
    me.dwSize = sizeof me;
    for (BOOL ok = Module32First(snap, &me); ok; ok = Module32Next(snap, &me)) {
        Module m;
        m.base = (uint32_t)(uintptr_t)me.modBaseAddr;
        m.end = m.base + me.modBaseSize;
        snprintf(m.name, sizeof m.name, "%s", me.szModule);
        out.push_back(m);
    }
    CloseHandle(snap);
    return out;
}

// symbolize with the modules given (null: asks the loader).
const char* symbolize_in(uint32_t a, char* buf, const std::vector<Module>* mods)
{
    // Title code is tested first because its addresses also lie below 16 MiB, where the next test
    // would match them against the runtime's symbols. buf must hold 128 bytes.
    if (xbe_title_code(a)) {
        snprintf(buf, 128, "xbox:%08x", a);
        return buf;
    }
    const std::vector<Sym>& syms = symbols();
    // Finds the first symbol above a, so the one before it is the nearest at or below. With
    // symbols at 0x400000 and 0x400100, address 0x400120 becomes the second plus 0x20.
    auto it = std::upper_bound(syms.begin(), syms.end(), a, [](uint32_t v, const Sym& s) { return v < s.addr; });
    if (a <= 0xFFFFFF && it != syms.begin()) {
        const Sym& s = *(it - 1);
        // An address after a data symbol, or 64 KiB or more past a function, is taken as not being
        // code. Null lets the stack scans skip such words.
        if (!s.func || a - s.addr >= 0x10000) return nullptr;
        snprintf(buf, 128, "%s+0x%x", s.name.c_str(), a - s.addr);
        return buf;
    }
    Module m;
    bool found = false;
    if (mods) {
        for (const Module& x : *mods)
            if (a >= x.base && a < x.end) {
                m = x;
                found = true;
                break;
            }
    } else {
        found = module_of(a, &m);
    }
    if (!found) return nullptr;
    snprintf(buf, 128, "%s+0x%x", m.name, a - m.base);
    return buf;
}

// ---- Looking at another thread. While it is suspended nothing here may take
// a lock it could hold (the log's, a stream's, the heap's): the context and the
// readable stack words are copied into a buffer made beforehand, the thread is
// resumed, and only then are names looked up and lines logged.

struct Capture {
    CONTEXT ctx;
    uint32_t frames[16];
    int nframes;
    uint32_t head[8];    // the first stack words, 0 where unreadable
    uint32_t nwords;     // words copied from ESP (a readable window)
    // Sized for the largest window requested, the profiler's 4096 words. A caller that wants more
    // must enlarge this array first, as capture_thread does not check.
    uint32_t words[4096];
};

// One thread at a time suspends another: a dump and the profiler suspending
// each other at once would each wait for the other's context for ever.
SRWLOCK g_suspend_lock = SRWLOCK_INIT;

// Suspends t, copies what a caller needs, resumes it. `window` is the largest
// stack window wanted (halved down to 16 words until readable), copied only
// when EIP is at least `window_eip`; `frames` whether to walk the frame chain.
// False (with the failing call) when the thread could not be suspended or read.
bool capture_thread(HANDLE t, Capture* c, uint32_t window, uint32_t window_eip, bool frames, DWORD ctx_flags,
                    const char** failed, DWORD* err)
{
    AcquireSRWLockExclusive(&g_suspend_lock);
    if (SuspendThread(t) == (DWORD)-1) {
        *failed = "SuspendThread";
        *err = GetLastError();
        // The suspension failed, so there is nothing to resume, but the lock must still be given
        // up.
        ReleaseSRWLockExclusive(&g_suspend_lock);
        return false;
    }
    memset(&c->ctx, 0, sizeof c->ctx);
    c->ctx.ContextFlags = ctx_flags;
    // SuspendThread may return before the thread has really stopped; fetching the context waits
    // for that, so the stack is read only afterwards.
    bool ok = GetThreadContext(t, &c->ctx);
    if (!ok) {
        *failed = "GetThreadContext";
        *err = GetLastError();
    } else {
        c->nframes = 0;
        uint32_t fp = c->ctx.Ebp;
        // Each frame holds the caller's saved EBP at f[0] and the return address at f[1].
        // Readability is checked at every step because code without frame pointers leaves
        // arbitrary values in EBP.
        while (frames && c->nframes < 16 && mem_readable_span((const void*)(uintptr_t)fp, 8) == 8) {
            const uint32_t* f = (const uint32_t*)(uintptr_t)fp;
            c->frames[c->nframes++] = f[1];
            // Stacks grow downward, so a caller's frame must lie higher. Anything else is the end
            // of the chain or a loop.
            if (f[0] <= fp) break;
            fp = f[0];
        }
        for (int i = 0; i < 8; i++) c->head[i] = word_at(c->ctx.Esp + 4 * i);
        // The profiler passes 0x1000000 here to skip the copy for threads outside system code,
        // which shortens their suspension; a limit of 0 copies for any EIP.
        c->nwords = c->ctx.Eip >= window_eip ? window_words(c->ctx.Esp, window) : 0;
        if (c->nwords) memcpy(c->words, (const void*)(uintptr_t)c->ctx.Esp, c->nwords * 4);
    }
    // Resumes also when the context could not be read; otherwise the thread would stay stopped for
    // good.
    ResumeThread(t);
    ReleaseSRWLockExclusive(&g_suspend_lock);
    return ok;
}

// An opened thread. Whoever receives the list from open_threads must close each handle.
struct ThreadRef {
    DWORD tid;
    HANDLE h;
};

// The threads of this process (but the caller), opened with `access`.
std::vector<ThreadRef> open_threads(DWORD access, size_t* total)
{
    std::vector<ThreadRef> out;
    *total = 0;
    // A thread snapshot covers the whole system whatever process id is passed, hence the filter on
    // the owner below.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    DWORD self = GetCurrentThreadId(), pid = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        // Counts the caller and threads that cannot be opened too, so the total may exceed the
        // size of the list.
        ++*total;
        // A thread that suspended itself could never reach its own resume.
        if (te.th32ThreadID == self) continue;
        HANDLE h = OpenThread(access, FALSE, te.th32ThreadID);
        if (h) out.push_back({te.th32ThreadID, h});
    }
    CloseHandle(snap);
    return out;
}

}  // namespace

// buf must hold 128 bytes. Returns buf, or null when the address has no name.
const char* symbolize(uint32_t addr, char* buf) { return symbolize_in(addr, buf, nullptr); }

// ---- The crash logger.

static const DWORD g_crash_tls = TlsAlloc();  // set while this thread is inside the handler

// Logs a crash and passes it on: every path returns EXCEPTION_CONTINUE_SEARCH, so other handlers
// still decide the outcome. Exception codes outside the list are ignored without a log line.
long __stdcall crash_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    switch (rec->ExceptionCode) {
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW: break;
    default: return EXCEPTION_CONTINUE_SEARCH;
    }
    // A fault raised by the logging itself enters this handler again on the same thread. The mark
    // sends it straight on instead of recursing.
    if (g_crash_tls == TLS_OUT_OF_INDEXES || TlsGetValue(g_crash_tls)) return EXCEPTION_CONTINUE_SEARCH;
    TlsSetValue(g_crash_tls, (void*)1);
    const CONTEXT* x = ep->ContextRecord;
    const char* mod = "?";
    uint32_t off = 0;
    char path[MAX_PATH];
    if (xbe_title_code(x->Eip)) {
        mod = "xbox code";
    } else {
        HMODULE h = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               (LPCSTR)(uintptr_t)x->Eip, &h) &&
            h && GetModuleFileNameA(h, path, sizeof path)) {
            mod = path;
            off = x->Eip - (uint32_t)(uintptr_t)h;
        }
    }
    // For an access violation the first value tells the kind of access and the second is the
    // address touched. Codes with fewer parameters show 0.
    uint32_t info0 = rec->NumberParameters > 0 ? (uint32_t)rec->ExceptionInformation[0] : 0;
    uint32_t info1 = rec->NumberParameters > 1 ? (uint32_t)rec->ExceptionInformation[1] : 0;
    logf("EXCEPTION %08lx at %08lx (%s +%lx) info=[%08lx %08lx]", rec->ExceptionCode, x->Eip, mod,
         (unsigned long)off, (unsigned long)info0, (unsigned long)info1);
    logf("  eax=%08lx ebx=%08lx ecx=%08lx edx=%08lx esi=%08lx edi=%08lx ebp=%08lx esp=%08lx", x->Eax, x->Ebx, x->Ecx,
         x->Edx, x->Esi, x->Edi, x->Ebp, x->Esp);
    char line[200];
    Text stack(line, sizeof line);
    for (int i = 0; i < 16; i++) stack.add("%08x ", word_at(x->Esp + 4 * i));
    logf("  stack: %s", line);
    // This reuses the same buffer and clears it, so the stack line must be logged first.
    Text frames(line, sizeof line);
    uint32_t fp = x->Ebp;
    // The limit of 12 also ends a chain that loops back on itself.
    for (int i = 0; i < 12 && mem_readable_span((const void*)(uintptr_t)fp, 8) == 8; i++) {
        const uint32_t* f = (const uint32_t*)(uintptr_t)fp;
        frames.add("%08x ", f[1]);
        fp = f[0];
    }
    logf("  frames: %s", line);
    // Without this reset, later exceptions on this thread would go unlogged.
    TlsSetValue(g_crash_tls, nullptr);
    return EXCEPTION_CONTINUE_SEARCH;
}

// ---- Thread dumps.

void debug_dump_threads(const char* reason)
{
    // Everything that allocates or asks the loader comes before the first
    // suspension: the symbol table, the module list, the capture buffer.
    symbols();
    std::vector<Module> mods = module_list();
    Capture* c = new Capture;
    size_t total = 0;
    std::vector<ThreadRef> threads =
        open_threads(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, &total);
    logf("==== thread dump (%s): %u threads ====", reason, (unsigned)total);
    for (const ThreadRef& t : threads) {
        const char* failed = nullptr;
        DWORD err = 0;
        // The limit of 0 makes the stack copy apply to every thread, wherever it is running. A
        // thread that ended since the listing is reported and skipped.
        if (!capture_thread(t.h, c, 2048, 0, true, CONTEXT_FULL, &failed, &err)) {
            logf("  tid %5lu: %s failed (%lu)", t.tid, failed, err);
            continue;
        }
        char frames[520], stack[80];
        Text ft(frames, sizeof frames);
        for (int i = 0; i < c->nframes && ft.len < 500; i++) ft.add("%08x ", c->frames[i]);
        Text st(stack, sizeof stack);
        for (uint32_t w : c->head) st.add("%08x ", w);
        logf("  tid %5lu eip=%08lx esp=%08lx ebp=%08lx eax=%08lx ecx=%08lx | frames: %s| stack: %s", t.tid,
             c->ctx.Eip, c->ctx.Esp, c->ctx.Ebp, c->ctx.Eax, c->ctx.Ecx, frames, stack);
        char line[1400], name[128];
        Text lt(line, sizeof line);
        const char* at = symbolize_in(c->ctx.Eip, name, &mods);
        lt.add("    at %s |", at ? at : "?");
        int named = 0;
        // A name has at most 127 characters, so stopping at 1260 leaves room for a last one: 1259
        // + 128 is still below 1400. The scan takes any word that names code, including leftovers
        // of calls that have returned.
        for (uint32_t i = 0; i < c->nwords && named < 14 && lt.len < 1260; i++) {
            if (const char* n = symbolize_in(c->words[i], name, &mods)) {
                lt.add(" %s", n);
                named++;
            }
        }
        logf("%s", line);
        // The frame chain by name: the exact callers, which the 14 names of the
        // stack scan often miss behind the system libraries' words.
        Text ct(line, sizeof line);
        ct.add("    chain:");
        for (int i = 0; i < c->nframes; i++) {
            const char* n = symbolize_in(c->frames[i], name, &mods);
            if (n)
                ct.add(" %s", n);
            else
                ct.add(" %08x", c->frames[i]);
        }
        logf("%s", line);
    }
    for (const ThreadRef& t : threads) CloseHandle(t.h);
    delete c;
}

// Logs up to count words that look like return addresses within 0x11005 to 0x30FFFF, scanning
// upward from sp. It does not follow EBP, so it also finds callers that keep no frame pointer, but
// stale return addresses can appear among them.
void debug_log_guest_stack(uint32_t sp, int count)
{
    char line[600];
    Text t(line, sizeof line);
    t.add("   stack:");
    // Only the readable part of the 512 words is scanned, so a stack pointer near the end of its
    // region gives a shorter list.
    size_t words = mem_readable_span((const void*)(uintptr_t)sp, 512 * 4) / 4;
    int found = 0;
    for (size_t i = 0; i < words && found < count; i++) {
        uint32_t w = ((const uint32_t*)(uintptr_t)sp)[i];
        if (w >= 0x11005 && w <= 0x30FFFF && follows_call(w)) {
            t.add(" %08x", w);
            found++;
        }
    }
    logf("%s", line);
}

// ---- The watch thread.

DebugWatchConfig debug_watch_config(int dump_after_s, const char* stall_dump, const char* stall_ms,
                                    const char* hang_dump)
{
    DebugWatchConfig c;
    c.dump_after_s = dump_after_s > 0 ? dump_after_s : 0;
    // -1 turns stall dumps off. A value of 0 arms them from the start, and so does text that is
    // not a number, because atoi returns 0 for it.
    c.stall_after_s = stall_dump && *stall_dump ? atoi(stall_dump) : -1;
    int ms = stall_ms && *stall_ms ? atoi(stall_ms) : 0;
    c.stall_ms = ms > 0 ? ms : 250;
    // Hang dumps are on by default at 10 s. An explicit 0 is kept here and fails the hang_s > 0
    // test in debug_watch_step, which is how they are disabled.
    c.hang_s = hang_dump && *hang_dump ? atoi(hang_dump) : 10;
    return c;
}

// One tick of the watch. Time, the key state and every action come in as arguments, so it can be
// driven without a real clock or thread. State that must last between ticks lives in s, and the
// result is the number of milliseconds to wait before the next tick.
int debug_watch_step(DebugWatchState* s, const DebugWatchConfig& c, int64_t now_ms, int64_t t_us, bool f12,
                     const DebugWatchIo& io)
{
    int64_t since_start = now_ms - s->start_ms;
    if (c.dump_after_s > 0 && !s->dumped_after && since_start >= (int64_t)c.dump_after_s * 1000) {
        s->dumped_after = true;
        io.dump(io.ctx, "--dump-after");
    }
    if (f12) io.dump(io.ctx, "F12");
    bool armed = c.stall_after_s >= 0 && since_start >= (int64_t)c.stall_after_s * 1000;
    if (armed) {
        // A stall ends only when the time since the last frame drops below 100 ms. With the
        // default threshold of 250 ms, one long stall therefore counts once instead of on every
        // tick.
        if (s->in_stall && t_us < 100000) s->in_stall = false;
        if (s->stalls < 20 && !s->in_stall && t_us > (int64_t)c.stall_ms * 1000) {
            int n = ++s->stalls;
            for (int k = 0; k < 6; k++) {
                char reason[32];
                snprintf(reason, sizeof reason, "stall %d.%d", n, k);
                io.dump(io.ctx, reason);
                io.log_nv2a(io.ctx);
                // Six dumps spaced 50 ms apart show whether the threads move during the stall.
                // Thresholds below 100 ms use 8 ms so the samples can still fall within a short
                // one.
                io.sleep(io.ctx, c.stall_ms >= 100 ? 50 : 8);
            }
            s->in_stall = true;
        }
    }
    if (s->in_hang && t_us < 1000000) s->in_hang = false;
    // Works like the stall test with its own state: at most three hangs are dumped, and a hang
    // ends once the time since a frame falls below 1 s.
    if (c.hang_s > 0 && s->hangs < 3 && !s->in_hang && t_us > (int64_t)c.hang_s * 1000000) {
        s->in_hang = true;
        int n = ++s->hangs;
        logf("hang: no frame presented for %lld s - dumping threads (XB_HANG_DUMP=0 disables)",
             (long long)(t_us / 1000000));
        for (int k = 0; k < 3; k++) {
            char reason[32];
            snprintf(reason, sizeof reason, "hang %d.%d", n, k);
            io.dump(io.ctx, reason);
            io.log_nv2a(io.ctx);
            io.sleep(io.ctx, 300);
        }
    }
    // Armed stall detection needs a finer poll to catch a stall near its threshold; otherwise 20
    // ms is enough.
    return armed ? 5 : 20;
}

namespace {

void watch_dump(void*, const char* reason) { debug_dump_threads(reason); }

void watch_log_nv2a(void*)
{
    char buf[512];
    nv2a_debug_state(buf, sizeof buf);
    logf("  nv2a: %s", buf);
}

void watch_sleep(void*, int ms) { Sleep((DWORD)ms); }

// Runs for the life of the process. The delay for the timed dump travels inside the pointer
// argument, so there is no allocation to hand over or free.
DWORD WINAPI debug_watch_thread(void* param)
{
    DebugWatchConfig c =
        debug_watch_config((int)(intptr_t)param, getenv("XB_STALL_DUMP"), getenv("XB_STALL_MS"), getenv("XB_HANG_DUMP"));
    DebugWatchState s = {};
    s.start_ms = (int64_t)GetTickCount64();
    const DebugWatchIo io = {watch_dump, watch_log_nv2a, watch_sleep, nullptr};
    for (;;) {
        // The low bit reports a press since the previous query, so a tap between two polls still
        // counts and a held key does not dump on every tick.
        bool f12 = GetAsyncKeyState(VK_F12) & 1;
        int ms = debug_watch_step(&s, c, (int64_t)GetTickCount64(), nv2a_us_since_flip(), f12, io);
        Sleep((DWORD)ms);
    }
}

// ---- The DPC sampler.

DWORD WINAPI dpc_sampler(void*)
{
    Capture* c = new Capture;
    // Multiplies before dividing to keep precision: a 10 MHz counter gives 15,000 ticks.
    int64_t min_ticks = os_counter_frequency() * 3 / 2000;  // 1.5 ms
    // The count advances only on a successful capture, so the thread keeps polling until it has
    // 400 samples of long-running DPCs.
    for (int samples = 0; samples < 400;) {
        Sleep(1);
        int64_t since = __atomic_load_n(&g_dpc_running_since, __ATOMIC_RELAXED);
        HANDLE t = (HANDLE)g_dpc_thread_handle;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // A start time of zero means no DPC is running. Short ones are left alone, so the sampler
        // does not suspend the thread needlessly.
        if (!since || !t || now.QuadPart - since < min_ticks) continue;
        uint32_t routine = g_dpc_routine;
        const char* failed;
        DWORD err;
        if (!capture_thread(t, c, 2048, 0, false, CONTEXT_CONTROL | CONTEXT_INTEGER, &failed, &err)) continue;
        samples++;
        char line[600];
        Text lt(line, sizeof line);
        lt.add("dpcsample routine %08x eip %08lx |", routine, c->ctx.Eip);
        int n = 0;
        for (uint32_t i = 0; i < c->nwords && n < 12 && lt.len < 578; i++) {
            uint32_t w = c->words[i];
            // Words are kept by range alone, without a check for a preceding call, so the line can
            // contain plain data.
            if (w >= 0x11000 && w <= 0x7FFFFF) {
                lt.add(" %08x", w);
                n++;
            }
        }
        logf("%s", line);
    }
    delete c;
    return 0;
}

// The handle is closed at once because nobody waits for these threads; closing it does not stop
// the thread. Failure to start ends the program through fatal.
void start_thread(LPTHREAD_START_ROUTINE fn, void* param, const char* what)
{
    HANDLE h = CreateThread(nullptr, 0, fn, param, 0, nullptr);
    if (!h) fatal("diagnostics: cannot start the %s thread (%lu)", what, GetLastError());
    CloseHandle(h);
}

}  // namespace

// The watch thread starts unconditionally, since F12 dumps and hang detection work without any
// variable being set.
void debug_init(int dump_after_s)
{
    if (env_on("XB_DPC_SAMPLE")) start_thread(dpc_sampler, nullptr, "DPC sampler");
    start_thread(debug_watch_thread, (void*)(intptr_t)dump_after_s, "watch");
}

// ---- GetExitCodeThread counter.

namespace {

typedef BOOL(WINAPI* GectFn)(HANDLE, LPDWORD);
GectFn g_gect_real;
// The hook may run on several threads at once, so the counters are atomic. debug_gect_report
// clears them, which makes each report cover the time since the last one.
std::atomic<long> g_gect_calls;
std::atomic<int64_t> g_gect_ticks;
// Four slots claimed by the first threads seen, with 0 marking a free slot. Calls from a fifth
// thread still count in the total but not per thread.
std::atomic<long> g_gect_tid[4], g_gect_tid_count[4];
// An open-addressed hash table from return address to count; an address of 0 marks a free slot.
std::atomic<uint32_t> g_gect_ret[64];
std::atomic<long> g_gect_ret_count[64];

// The runtime's code: from the end of the title region to the linker's end of code.
uint32_t runtime_code_begin() { return kXbeRegionEnd; }
uint32_t runtime_code_end() { return (uint32_t)(uintptr_t)etext; }

void gect_count_return(uint32_t w)
{
    // The top 6 bits of the product choose a start slot from 0 to 63; w = 1, for instance, starts
    // at slot 39. Multiplying spreads addresses that lie close together.
    uint32_t start = (w * 0x9E3779B1u) >> 26;
    for (uint32_t k = 0; k < 64; k++) {
        uint32_t i = (start + k) & 63;
        uint32_t have = g_gect_ret[i].load(std::memory_order_relaxed);
        // A failed exchange stores the winner's value in have, so the next test also succeeds when
        // another thread has just claimed the slot for the same address. If all 64 slots hold
        // other addresses, the call is not recorded here.
        if (have == 0 && g_gect_ret[i].compare_exchange_strong(have, w)) have = w;
        if (have == w) {
            g_gect_ret_count[i]++;
            return;
        }
    }
}

// Stands in for GetExitCodeThread in the patched module. It passes the call through with its
// arguments and result, and records the calling thread, the time taken and the nearest caller
// within the runtime's own code.
BOOL WINAPI gect_hook(HANDLE thread, LPDWORD code)
{
    g_gect_calls++;
    long tid = (long)GetCurrentThreadId();
    for (int i = 0; i < 4; i++) {
        long have = g_gect_tid[i].load(std::memory_order_relaxed);
        if (have == 0 && g_gect_tid[i].compare_exchange_strong(have, tid)) have = tid;
        if (have == tid) {
            g_gect_tid_count[i]++;
            break;
        }
    }
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    BOOL r = g_gect_real ? g_gect_real(thread, code) : FALSE;
    QueryPerformanceCounter(&t1);
    g_gect_ticks += t1.QuadPart - t0.QuadPart;
    uint32_t stack_base;
    asm("movl %%fs:4, %0" : "=r"(stack_base));  // the thread block's stack base
    const uint32_t* sp = (const uint32_t*)__builtin_frame_address(0);
    const uint32_t* base = (const uint32_t*)(uintptr_t)stack_base;
    uint32_t lo = runtime_code_begin(), hi = runtime_code_end();
    // The first word that lies in the runtime's code and follows a call is taken as the caller.
    // The driver's frames in between need no unwinding, and the stack base keeps the scan from
    // running off the end of the stack.
    for (int i = 0; i < 2048 && sp + i < base; i++) {
        uint32_t w = sp[i];
        if (w >= lo && w < hi && follows_call(w)) {
            gect_count_return(w);
            break;
        }
    }
    return r;
}

}  // namespace

// Redirects a loaded module's GetExitCodeThread imports to gect_hook and returns how many slots
// this call changed. It affects only calls made through that module's import table.
int debug_gect_patch_module(void* module)
{
    uint8_t* base = (uint8_t*)module;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS32* nt = (const IMAGE_NT_HEADERS32*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return 0;
    int patched = 0;
    for (const IMAGE_IMPORT_DESCRIPTOR* d = (const IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress); d->Name;
         d++) {
        // The loader overwrites FirstThunk with resolved addresses, so the names come from the
        // parallel OriginalFirstThunk array. Some linkers leave that at 0, and then FirstThunk is
        // the only list there is.
        const IMAGE_THUNK_DATA32* names =
            (const IMAGE_THUNK_DATA32*)(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        IMAGE_THUNK_DATA32* slots = (IMAGE_THUNK_DATA32*)(base + d->FirstThunk);
        for (int i = 0; names[i].u1.AddressOfData; i++) {
            // An import by ordinal carries no name, and its value must not be followed as an
            // address.
            if (names[i].u1.Ordinal & IMAGE_ORDINAL_FLAG32) continue;
            const IMAGE_IMPORT_BY_NAME* n = (const IMAGE_IMPORT_BY_NAME*)(base + names[i].u1.AddressOfData);
            if (strcmp((const char*)n->Name, "GetExitCodeThread") != 0) continue;
            DWORD* slot = (DWORD*)&slots[i].u1.Function;
            // Skipping a slot already patched keeps a second call from counting it again and from
            // saving the hook as the real function, which would make it call itself.
            if (*slot == (DWORD)(uintptr_t)gect_hook) continue;
            DWORD old;
            // Import slots are often read-only after loading, so the protection is lifted for the
            // write and put back afterwards.
            if (!VirtualProtect(slot, 4, PAGE_READWRITE, &old)) continue;
            // Saved before the slot changes, so a call arriving through the new address finds the
            // real function.
            if (!g_gect_real) g_gect_real = (GectFn)(uintptr_t)*slot;
            *slot = (DWORD)(uintptr_t)gect_hook;
            VirtualProtect(slot, 4, old, &old);
            patched++;
        }
    }
    return patched;
}

// Needs nvoglv32.dll to be loaded already, because the import table is patched in memory. Called
// too early, it logs that and patches nothing.
void debug_hook_gect()
{
    if (!env_on("XB_HOOK_GECT")) return;
    logf("gect hook: host .text %08x-%08x", runtime_code_begin(), runtime_code_end());
    nv2a_stats_register_report(NV2A_STAT_REPORT_GECT, debug_gect_report);
    HMODULE drv = GetModuleHandleA("nvoglv32.dll");
    if (!drv) {
        logf("gect hook: nvoglv32 not loaded");
        return;
    }
    logf("gect hook: %d import(s) patched in nvoglv32", debug_gect_patch_module(drv));
}

void debug_gect_report()
{
    char line[1800];
    Text t(line, sizeof line);
    // exchange reads and clears a counter in one step, so no increment is lost between the two. At
    // 10 MHz, 25,000 ticks print as 2.5 ms.
    t.add("gect: %ld calls %.1f ms | tids", g_gect_calls.exchange(0),
          (double)g_gect_ticks.exchange(0) * 1000.0 / (double)os_counter_frequency());
    for (int i = 0; i < 4; i++) {
        // Clearing the id frees the slot, so the next interval can record other threads.
        long tid = g_gect_tid[i].exchange(0);
        long n = g_gect_tid_count[i].exchange(0);
        if (tid) t.add(" %ld:%ld", tid, n);
    }
    t.add(" |");
    for (int i = 0; i < 64; i++) {
        uint32_t w = g_gect_ret[i].exchange(0);
        long n = g_gect_ret_count[i].exchange(0);
        if (w) t.add(" %08lx:%ld", (unsigned long)w, n);
    }
    logf("%s", line);
}

// ---- Trace points.

namespace {

struct Tracepoint {
    uint32_t addr;
    uint8_t orig;
    int hits;
    // Eight remembered register sets in the order EAX, EBX, ECX, EDX, ESI, EDI, EBP; index 4, ESI,
    // is the key that tp_repeated searches by.
    uint32_t last_regs[8][7];
    bool dedup_used[8];
};

// Entries are only appended, never removed, so an index below g_ntps stays valid for good,
// including one held in a thread's re-arm slot.
Tracepoint g_tps[32];
std::atomic<int> g_ntps;
uint64_t g_tp_armed_ms;
int64_t g_tp_after_ms = -1;  // TRACE_AFTER_MS, read once; negative: none
bool g_tp_dedup;             // TRACE_DEDUP, read once
DWORD g_rearm_tls = TLS_OUT_OF_INDEXES;  // the index + 1 this thread re-arms after its step

bool is_separator(char c) { return c == ',' || c == ' '; }

// Reads a decimal number from a variable. For TRACE_HEX, TRACE_STR and TRACE_FLOATS it is a stack
// slot: at a routine's first instruction slot 0 is the return address and slot 1 the first stack
// argument. For TRACE_STACK it is the number of return addresses to list.
int env_index(const char* name, int* k)
{
    const char* v = getenv(name);
    if (!v || !*v) return 0;
    *k = atoi(v);
    return 1;
}

// The pointer in stack slot k, and whether n bytes there are readable.
const uint8_t* slot_pointer(const CONTEXT* x, int k, size_t n)
{
    uint32_t p = word_at(x->Esp + 4u * (uint32_t)k);
    if (!p || mem_readable_span((const void*)(uintptr_t)p, n) != n) return nullptr;
    return (const uint8_t*)(uintptr_t)p;
}

// Logs the registers and whichever extras the TRACE_ variables ask for. Pointers are checked for
// readability first, so a bad slot drops its line instead of faulting inside the exception
// handler.
void tp_log_hit(const Tracepoint& tp, const CONTEXT* x)
{
    uint8_t irql = 0;
    // Threads without a thread block are shown with level 0.
    if (g_xthread_tls_slot != TLS_OUT_OF_INDEXES)
        if (const XThreadBlock* b = (const XThreadBlock*)TlsGetValue(g_xthread_tls_slot)) irql = b->Irql;
    logf("TP irql %d", irql);
    logf("TP %08x hit#%d eax=%08lx ebx=%08lx ecx=%08lx edx=%08lx esi=%08lx edi=%08lx ebp=%08lx esp=%08lx "
         "[sp]=%08x %08x %08x %08x",
         tp.addr, tp.hits, x->Eax, x->Ebx, x->Ecx, x->Edx, x->Esi, x->Edi, x->Ebp, x->Esp, word_at(x->Esp),
         word_at(x->Esp + 4), word_at(x->Esp + 8), word_at(x->Esp + 12));
    int k;
    if (env_index("TRACE_STACK", &k)) debug_log_guest_stack(x->Esp, k);
    if (env_index("TRACE_HEX", &k))
        if (const uint8_t* p = slot_pointer(x, k, 32)) {
            uint32_t w[8];
            memcpy(w, p, sizeof w);
            logf("   hex: %08x %08x %08x %08x %08x %08x %08x %08x", w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
        }
    if (env_index("TRACE_STR", &k)) {
        uint32_t p = word_at(x->Esp + 4u * (uint32_t)k);
        // A string near the end of readable memory may yield fewer than 64 bytes. The copy takes
        // what is there and terminates it, so the source needs no terminator.
        size_t n = p ? mem_readable_span((const void*)(uintptr_t)p, 64) : 0;
        if (n) {
            char s[65];
            memcpy(s, (const void*)(uintptr_t)p, n);
            s[n] = 0;
            logf("   str: \"%.64s\"", s);
        }
    }
    if (env_index("TRACE_FLOATS", &k))
        if (const uint8_t* p = slot_pointer(x, k, 64)) {
            float f[16];
            memcpy(f, p, sizeof f);
            logf("   %.4f %.4f %.4f %.4f | %.4f %.4f %.4f %.4f | %.4f %.4f %.4f %.4f | %.4f %.4f %.4f %.4f", f[0], f[1],
                 f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15]);
        }
}

// Whether this hit repeats the registers last seen for its ESI (and so is not logged).
bool tp_repeated(Tracepoint& tp, const CONTEXT* x)
{
    const uint32_t regs[7] = {x->Eax, x->Ebx, x->Ecx, x->Edx, x->Esi, x->Edi, x->Ebp};
    int row = -1;
    // Rows are kept per ESI, so a routine called in turn for several objects is compared with its
    // last call for the same object.
    for (int i = 0; i < 8 && row < 0; i++)
        if (tp.dedup_used[i] && tp.last_regs[i][4] == x->Esi) row = i;
    for (int i = 0; i < 8 && row < 0; i++)
        if (!tp.dedup_used[i]) {
            row = i;
            tp.dedup_used[i] = true;
            // The 0xFF fill makes the first hit of a new row compare as different, unless all
            // seven registers hold 0xFFFFFFFF.
            memset(tp.last_regs[i], 0xFF, sizeof tp.last_regs[i]);
        }
    // With all eight rows taken, a new ESI value is never treated as a repeat, so its hits are
    // always logged.
    if (row < 0) return false;
    bool same = memcmp(tp.last_regs[row], regs, sizeof regs) == 0;
    memcpy(tp.last_regs[row], regs, sizeof regs);
    return same;
}

// The page must already be writable, which debug_add_tracepoints arranges. The flush makes the
// processor fetch the new byte.
void write_code_byte(uint32_t at, uint8_t v)
{
    *(volatile uint8_t*)(uintptr_t)at = v;
    FlushInstructionCache(GetCurrentProcess(), (void*)(uintptr_t)at, 1);
}

// Runs each trace point as a pair of exceptions. The int3 logs the hit, restores the original byte
// and sets the trap flag; the single step that follows puts the int3 back and clears the flag. The
// thread's TLS slot carries the index from the first to the second, and anything not belonging to
// a trace point is passed on.
LONG CALLBACK tp_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    CONTEXT* x = ep->ContextRecord;
    if (rec->ExceptionCode == EXCEPTION_SINGLE_STEP) {
        // The slot holds the index plus 1, so its initial 0 means no step is pending and the
        // single step belongs to someone else.
        int idx = (int)(intptr_t)TlsGetValue(g_rearm_tls) - 1;
        if (idx < 0) return EXCEPTION_CONTINUE_SEARCH;
        write_code_byte(g_tps[idx].addr, 0xCC);
        TlsSetValue(g_rearm_tls, nullptr);
        x->EFlags &= ~0x100u;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (rec->ExceptionCode != EXCEPTION_BREAKPOINT) return EXCEPTION_CONTINUE_SEARCH;
    uint32_t at = (uint32_t)(uintptr_t)rec->ExceptionAddress;
    // Pairs with the release store in debug_add_tracepoints, so every entry below n is seen
    // completely filled in.
    int n = g_ntps.load(std::memory_order_acquire), idx = -1;
    for (int i = 0; i < n && idx < 0; i++)
        if (g_tps[i].addr == at) idx = i;
    if (idx < 0) return EXCEPTION_CONTINUE_SEARCH;
    Tracepoint& tp = g_tps[idx];
    // Before the TRACE_AFTER_MS delay has passed, a hit is stepped over without being counted or
    // remembered for deduplication.
    bool active = g_tp_after_ms < 0 || GetTickCount64() - g_tp_armed_ms >= (uint64_t)g_tp_after_ms;
    bool log = active && !(g_tp_dedup && tp_repeated(tp, x));
    if (log) {
        int hit = ++tp.hits;
        // The first 50 hits are logged in full. After that only hits 1000, 2000 and so on appear,
        // and only with TRACE_COUNT set, so a hot address does not flood the log.
        if (hit <= 50 || (env_on("TRACE_COUNT") && hit % 1000 == 0)) tp_log_hit(tp, x);
    }
    // The replaced instruction runs once, single-stepped, and the breakpoint returns.
    write_code_byte(at, tp.orig);
    x->Eip = at;
    // The trap flag raises a single-step exception after one instruction, which brings control
    // back here to re-arm the point.
    x->EFlags |= 0x100;
    TlsSetValue(g_rearm_tls, (void*)(intptr_t)(idx + 1));
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// Parses hexadecimal addresses separated by commas or spaces and returns how many it stored. The
// list "0x11000, 22 zz" gives 0x11000 and 0x22 and logs zz. A zero is dropped silently, and
// nothing past max entries is read.
int debug_parse_tracepoints(const char* list, uint32_t* out, int max)
{
    int n = 0;
    const char* p = list;
    while (*p && n < max) {
        while (is_separator(*p)) p++;
        if (!*p) break;
        const char* end = p;
        while (*end && !is_separator(*end)) end++;
        char tok[32];
        size_t len = (size_t)(end - p);
        char* stop = nullptr;
        unsigned long long v = 0;
        // Longer tokens do not fit the buffer and are reported as invalid rather than cut, since a
        // cut one could parse as a different address.
        if (len < sizeof tok) {
            memcpy(tok, p, len);
            tok[len] = 0;
            v = strtoull(tok, &stop, 16);
        }
        // strtoull stops at the first bad character, so the whole token must have been consumed;
        // values beyond 32 bits are refused as well.
        bool number = len < sizeof tok && stop == tok + len && v <= 0xFFFFFFFFull;
        if (number && v)
            out[n++] = (uint32_t)v;
        else if (!number)
            logf("tracepoint: '%.*s' is not an address", (int)len, p);
        p = end;
    }
    return n;
}

bool debug_tracepoint_at(uint32_t addr)
{
    int n = g_ntps.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_tps[i].addr == addr) return true;
    return false;
}

void debug_add_tracepoints(const char* list)
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        // The slot and the settings must be ready before the handler is registered, because it
        // uses them from its first exception.
        g_rearm_tls = TlsAlloc();
        if (g_rearm_tls == TLS_OUT_OF_INDEXES) fatal("tracepoints: no TLS slot");
        const char* after = getenv("TRACE_AFTER_MS");
        g_tp_after_ms = after && *after ? atoll(after) : -1;
        g_tp_dedup = env_on("TRACE_DEDUP");
        g_tp_armed_ms = GetTickCount64();
        // The argument 1 puts this handler at the front of the chain, ahead of those already
        // registered, so they do not see trace-point breakpoints.
        AddVectoredExceptionHandler(1, tp_handler);
    }
    uint32_t addrs[32];
    int n = debug_parse_tracepoints(list, addrs, 32);
    // The limit of 32 holds across calls, as each one appends to the same table.
    for (int i = 0; i < n && g_ntps.load() < 32; i++) {
        uint32_t a = addrs[i];
        // Arming an address twice would save the int3 itself as the original byte, and the real
        // instruction would be lost.
        if (debug_tracepoint_at(a)) continue;
        DWORD old;
        // The page stays writable afterwards, since every hit rewrites the byte twice.
        if (!VirtualProtect((void*)(uintptr_t)a, 1, PAGE_EXECUTE_READWRITE, &old)) {
            logf("tracepoint: cannot arm %08x (%lu)", a, GetLastError());
            continue;
        }
        int idx = g_ntps.load();
        Tracepoint& tp = g_tps[idx];
        memset(&tp, 0, sizeof tp);
        tp.addr = a;
        tp.orig = *(const uint8_t*)(uintptr_t)a;
        // Published before the byte changes: a thread that meets it finds it armed.
        g_ntps.store(idx + 1, std::memory_order_release);
        write_code_byte(a, 0xCC);
        logf("tracepoint armed at %08x", a);
    }
}

// ---- The sampling profiler.

namespace {

struct ThreadProfile {
    unsigned samples = 0;
    // Counts by sampled EIP, by the first low address found on the stack while in system code, and
    // by the word at ESP while in system code.
    std::map<uint32_t, unsigned> eips, sys_callers, direct;
};

// Sorts by falling count. The map iterates by address and the sort is stable, so equal counts stay
// in address order.
template <class M>
std::vector<std::pair<uint32_t, unsigned>> by_count(const M& m)
{
    std::vector<std::pair<uint32_t, unsigned>> v(m.begin(), m.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return v;
}

// Names system addresses for the profile. The library is loaded at run time, and if it or a
// function is missing, or initialisation fails, names fall back to the module alone.
struct Dbghelp {
    typedef BOOL(WINAPI* InitFn)(HANDLE, PCSTR, BOOL);
    typedef BOOL(WINAPI* FromAddrFn)(HANDLE, DWORD64, DWORD64*, void*);
    FromAddrFn from_addr = nullptr;

    Dbghelp()
    {
        HMODULE h = LoadLibraryA("dbghelp.dll");
        InitFn init = h ? (InitFn)(void*)GetProcAddress(h, "SymInitialize") : nullptr;
        if (init && init(GetCurrentProcess(), nullptr, TRUE)) from_addr = (FromAddrFn)(void*)GetProcAddress(h, "SymFromAddr");
    }

    // Empty below 16 MiB (the runtime's image), else the module and, when known, its symbol.
    std::string name(uint32_t a)
    {
        if (a < 0x1000000) return std::string();
        Module m;
        if (!module_of(a, &m)) return std::string();
        std::string out = m.name;
        if (from_addr) {
            // SYMBOL_INFO ends in a one-character name array, and the library writes the rest of
            // the name past it, into the space reserved here.
            struct {
                SYMBOL_INFO info;
                char more[256];
            } s = {};
            s.info.SizeOfStruct = sizeof(SYMBOL_INFO);
            s.info.MaxNameLen = 256;
            DWORD64 disp = 0;
            if (from_addr(GetCurrentProcess(), a, &disp, &s.info)) {
                char buf[400];
                snprintf(buf, sizeof buf, "%s!%s+%llx", m.name, s.info.Name, (unsigned long long)disp);
                out = buf;
            }
        }
        return out;
    }
};

// Takes one sample of one thread and adds it to that thread's counts. A thread that cannot be
// captured, for example because it has just ended, adds nothing.
void profile_sample(HANDLE t, DWORD tid, Capture* c, std::map<DWORD, ThreadProfile>& prof)
{
    const char* failed;
    DWORD err;
    // The stack is copied only when the thread is in system code, where it is scanned.
    if (!capture_thread(t, c, 4096, 0x1000000, false, CONTEXT_CONTROL, &failed, &err)) return;
    ThreadProfile& p = prof[tid];
    p.samples++;
    p.eips[c->ctx.Eip]++;
    if (c->ctx.Eip > 0xFFFFFF) {
        // In a system call stub the word at ESP is usually the return address, so it shows who
        // entered the stub.
        p.direct[c->head[0]]++;
        // Stops at the first stack word between 0x11000 and 0xFFFFFF, the nearest candidate for
        // the title or runtime code that called into the system. The range is the only test, so it
        // is an estimate.
        for (uint32_t i = 0; i < c->nwords; i++)
            if (c->words[i] >= 0x11000 && c->words[i] <= 0xFFFFFF) {
                p.sys_callers[c->words[i]]++;
                break;
            }
    }
}

// Sleeps for the start delay, samples until the time is up, then writes profile.txt to the current
// directory. Sorting and symbol lookup wait until sampling has ended, so their cost does not show
// in the samples.
DWORD WINAPI profiler_thread(void* param)
{
    uint32_t packed = (uint32_t)(uintptr_t)param;
    int start_s = (int)(packed >> 16), secs = (int)(packed & 0xFFFF);
    Sleep((DWORD)start_s * 1000);
    logf("profiler: sampling %lu s", (unsigned long)secs);
    uint64_t end = GetTickCount64() + (uint64_t)secs * 1000;
    std::map<DWORD, ThreadProfile> prof;
    Capture* c = new Capture;
    // Raises the system timer resolution so that Sleep(1) lasts about a millisecond instead of a
    // default tick; it must be matched by timeEndPeriod.
    timeBeginPeriod(1);
    DWORD gpu = env_on("XB_PROFILE_GPU_ONLY") ? (DWORD)g_glcp_thread : 0;
    // If no thread id is known or the thread cannot be opened, the handle is null and the loop
    // samples all other threads instead.
    HANDLE gpu_h = gpu ? OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, gpu) : nullptr;
    while (GetTickCount64() < end) {
        if (gpu_h) {
            profile_sample(gpu_h, gpu, c, prof);
        } else {
            size_t total;
            // The list is rebuilt on every round, so threads started during the profile are
            // included; this is why each handle is closed right after its sample.
            std::vector<ThreadRef> threads = open_threads(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, &total);
            for (const ThreadRef& t : threads) {
                profile_sample(t.h, t.tid, c, prof);
                CloseHandle(t.h);
            }
        }
        Sleep(1);
    }
    if (gpu_h) CloseHandle(gpu_h);
    timeEndPeriod(1);
    delete c;

    FILE* f = fopen("profile.txt", "w");
    if (!f) {
        logf("profiler: cannot write profile.txt");
        return 0;
    }
    Dbghelp dbg;
    for (const auto& [tid, p] : prof) {
        fprintf(f, "thread %lu: %u samples\n", tid, p.samples);
        int lines = 0;
        for (const auto& [a, n] : by_count(p.eips)) {
            // The list is sorted, so the cut drops only the rarest addresses.
            if (lines++ >= 4000) break;
            fprintf(f, "  %08x %u %s\n", a, n, dbg.name(a).c_str());
        }
        lines = 0;
        for (const auto& [a, n] : by_count(p.sys_callers)) {
            if (lines++ >= 8) break;
            fprintf(f, "  %08x %u <caller of system code>\n", a, n);
        }
        lines = 0;
        for (const auto& [a, n] : by_count(p.direct)) {
            if (lines++ >= 12) break;
            fprintf(f, "  %08x %u <direct %s\n", a, n, dbg.name(a).c_str());
        }
    }
    fclose(f);
    logf("profiler: wrote profile.txt");
    return 0;
}

}  // namespace

// Packs both values into the thread's pointer argument, 16 bits each: a start of 5 and a length of
// 30 become 0x0005001E. Values above 65535 lose their upper bits.
void debug_start_profiler(int start_s, int secs)
{
    uint32_t packed = (uint32_t)(start_s & 0xFFFF) << 16 | (uint32_t)(secs & 0xFFFF);
    start_thread(profiler_thread, (void*)(uintptr_t)packed, "profiler");
}
