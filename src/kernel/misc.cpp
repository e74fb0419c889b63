/*
 * Supplies a mixed set of console kernel exports to the title: data variables, critical sections,
 * debug printing, process exit, video and settings answers, and SHA-1, HMAC and RC4. misc_init
 * must run first, because it stores the string addresses that the data exports point to and
 * creates the lock behind the critical-section events. Critical sections and cipher contexts live
 * in the title's own memory and are updated in place, so their layouts are fixed. The host side
 * keeps a map of events for contended sections, one saved video address and the configured aspect.
 * Unimplemented exports end up in a common log line.
 */
#include <windows.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "kernel/kernel.h"
#include "log.h"
#include "main.h"
#include "nv2a/nv2a.h"
#include "xbe.h"

extern "C" {
uint32_t xv_KeTickCount = 0;
uint32_t xv_HalDiskCachePartitionCount = 3;
uint32_t xv_HalBootSMCVideoMode = 1;
uint32_t xv_XboxHardwareInfo[2] = {0x00000020, 0x0000D4A2};
uint16_t xv_XboxKrnlVersion[4] = {1, 0, 5838, 1};
// Length counts the 26 characters of kImageFileName and MaximumLength adds the terminator. Both
// are literals, so changing the path means changing them too; Buffer stays 0 until misc_init fills
// it.
X_ANSI_STRING xv_XeImageFileName = {26, 27, 0};
// Holds the guest address of an X_ANSI_STRING, not the string itself, so the title goes through
// two pointers to reach the characters.
uint32_t xv_HalDiskModelNumber = 0;
uint32_t xv_HalDiskSerialNumber = 0;
uint8_t xv_ExEventObjectType[64];
uint8_t xv_IoFileObjectType[64];
uint32_t xv_LaunchDataPage = 0;
uint8_t xv_XboxHDKey[16];
uint8_t xv_XboxSignatureKey[16];
uint8_t xv_XboxAlternateSignatureKeys[256];
uint8_t xv_XboxLANKey[16];
uint8_t xv_XePublicKeyData[284];
uint8_t xv_IdexChannelObject[256];
}

static const char kImageFileName[] = "\\Device\\CdRom0\\default.xbe";
static const char kDiskModel[] = "Windlemarsh Virtual HDD";
static const char kDiskSerial[] = "0000000000000001";
// The 23 is the length of kDiskModel without its terminator, just as the 16 below is that of
// kDiskSerial; each pair must follow its text.
static X_ANSI_STRING s_disk_model = {23, 24, 0};
static X_ANSI_STRING s_disk_serial = {16, 17, 0};

// Guards g_cs_events, not the title's critical sections. It has to exist before the first
// contended enter or leave.
static CRITICAL_SECTION g_cs_map_lock;

// Later calls return at once, which keeps the lock from being initialized twice. The flag is a
// plain bool, so the first call must not race with another. Host addresses are stored as 32-bit
// guest pointers, which holds because the title shares the runtime's 32-bit address space.
void misc_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    InitializeCriticalSection(&g_cs_map_lock);
    xv_XeImageFileName.Buffer = (uint32_t)(uintptr_t)kImageFileName;
    s_disk_model.Buffer = (uint32_t)(uintptr_t)kDiskModel;
    s_disk_serial.Buffer = (uint32_t)(uintptr_t)kDiskSerial;
    xv_HalDiskModelNumber = (uint32_t)(uintptr_t)&s_disk_model;
    xv_HalDiskSerialNumber = (uint32_t)(uintptr_t)&s_disk_serial;
}

// The name must be in g_kernel_host_names before ntdll is asked, so an export that merely shares
// its name with an ntdll routine is not forwarded. Null also comes back when ntdll lacks the
// routine.
void* misc_ntdll_forward(const char* name)
{
    for (const char* const* n = g_kernel_host_names; *n; n++) {
        if (strcmp(*n, name) == 0) {
            HMODULE nt = GetModuleHandleA("ntdll.dll");
            return nt ? (void*)GetProcAddress(nt, name) : nullptr;
        }
    }
    return nullptr;
}

void kstub_log(int ordinal, const char* name, int nargs, const uint32_t* args, void* ret)
{
    char buf[512];
    char tail[32];
    // The tail is formatted first because its length fixes the space for the rest: a 14-character
    // tail leaves room = 511 - 14 = 497.
    int tail_len = snprintf(tail, sizeof tail, ") ret=%p", ret);
    // The head and the arguments may only use what leaves room for the tail, so
    // the line always ends with it, however long the name or the argument list.
    const size_t room = sizeof buf - 1 - (size_t)tail_len;
    int head = snprintf(buf, room + 1, "UNIMPLEMENTED kernel #%d %s(", ordinal, name);
    // snprintf returns the length it wanted, not what it wrote, so a long name would push n past
    // the buffer without this clamp; a negative result counts as nothing written.
    size_t n = head < 0 ? 0 : (size_t)head > room ? room : (size_t)head;
    for (int i = 0; i < nargs && n < 496; i++) {
        char arg[16];
        // The first argument takes 8 characters and later ones 10 with their separator. One that
        // does not fit is dropped whole, so the log never shows a cut-off value.
        int m = snprintf(arg, sizeof arg, "%s%08x", i ? ", " : "", args[i]);
        if (n + (size_t)m > room) break;
        memcpy(buf + n, arg, (size_t)m);
        n += (size_t)m;
    }
    // The extra byte copies the terminator. Since n is at most room, n + tail_len + 1 is at most
    // 512.
    memcpy(buf + n, tail, (size_t)tail_len + 1);
    logf("%s", buf);
}

// Critical sections: the console's counting scheme in guest memory, with one
// host event per section for the threads that contend for it.

struct X_RTL_CRITICAL_SECTION {
    // Initialized for the title's view of the structure; enter and leave block on the host event
    // from cs_event and do not touch this header.
    X_DISPATCHER_HEADER Event;
    volatile LONG LockCount;  // -1 when free, else entries and waiters minus one
    // How many times the owner has entered. Only the owning thread changes it after
    // initialization, so plain arithmetic is enough.
    int32_t RecursionCount;
    uint32_t OwningThread;  // the owner's thread object, 0 when free
};
static_assert(sizeof(X_RTL_CRITICAL_SECTION) == 28);

// Keyed by the guest address of the section. An entry appears at the first contention and is
// reused for later contention at that address.
static std::unordered_map<uint32_t, HANDLE> g_cs_events;

// Called by both the waiting and the releasing thread; whichever arrives first creates the event,
// and the map lock makes them agree on one handle.
static HANDLE cs_event(X_RTL_CRITICAL_SECTION* cs)
{
    uint32_t key = (uint32_t)(uintptr_t)cs;
    EnterCriticalSection(&g_cs_map_lock);
    HANDLE& ev = g_cs_events[key];
    // Auto-reset and initially unset: one SetEvent lets exactly one waiter through, and a signal
    // sent before the waiter reaches its wait is kept for it.
    if (!ev) ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE h = ev;
    LeaveCriticalSection(&g_cs_map_lock);
    if (!h) fatal("cannot create the event of critical section %08x: %lu", key, GetLastError());
    return h;
}

extern "C" void __stdcall xk_RtlInitializeCriticalSection(X_RTL_CRITICAL_SECTION* cs)
{
    memset(cs, 0, sizeof *cs);
    cs->Event.Type = 1;  // synchronization event
    cs->Event.Size = 4;
    // Starting at -1 makes the first increment yield 0, which is how enter recognizes a free
    // section.
    cs->LockCount = -1;
}

// Example: A enters (LockCount 0), enters again (1, RecursionCount 2), then B enters (2) and
// waits. A leaves twice: first LockCount 1, then 0, which is still not negative, so the event is
// set and B becomes owner. When B leaves, LockCount returns to -1 and no event is set.
extern "C" void __stdcall xk_RtlEnterCriticalSection(X_RTL_CRITICAL_SECTION* cs)
{
    uint32_t me = xthread_current()->CurrentThread;
    if (InterlockedIncrement(&cs->LockCount) == 0) {
        cs->OwningThread = me;
        cs->RecursionCount = 1;
        return;
    }
    // This read needs no lock: no other thread stores this thread's object here, so a match can
    // only mean that it already owns the section.
    if (cs->OwningThread == me) {
        cs->RecursionCount++;
        return;
    }
    // The increment above already counted this thread, so nothing is added after waking. LockCount
    // stays at 0 or more during the handover, which keeps a newcomer from taking the section in
    // between.
    WaitForSingleObject(cs_event(cs), INFINITE);
    cs->OwningThread = me;
    cs->RecursionCount = 1;
}

// The caller must own the section. An inner leave undoes one entry in both counts and keeps
// ownership.
extern "C" void __stdcall xk_RtlLeaveCriticalSection(X_RTL_CRITICAL_SECTION* cs)
{
    if (--cs->RecursionCount != 0) {
        InterlockedDecrement(&cs->LockCount);
        return;
    }
    // Must come before the decrement: once LockCount reaches -1 another thread may enter and store
    // its own owner, which a later clear would wipe out.
    cs->OwningThread = 0;
    if (InterlockedDecrement(&cs->LockCount) >= 0) SetEvent(cs_event(cs));
}

// DbgPrint formats one conversion at a time with the host formatter, so the
// title's format decides nothing but the text: %n is consumed and ignored,
// and every argument is read as the type its conversion names.

struct DbgOut {
    char* buf;
    size_t size;
    // Length of the text so far without its terminator. It stays below size, and buf[n] is 0 after
    // each write.
    size_t n;
};

static void dbg_put(DbgOut* o, const char* s, size_t len)
{
    // Also keeps the unsigned subtraction below from wrapping when the buffer is full. Text that
    // does not fit is cut, and later pieces are dropped.
    if (o->n + 1 >= o->size) return;
    size_t room = o->size - 1 - o->n;
    if (len > room) len = room;
    memcpy(o->buf + o->n, s, len);
    o->n += len;
    o->buf[o->n] = 0;
}

__attribute__((format(printf, 2, 3))) static void dbg_putf(DbgOut* o, const char* fmt, ...)
{
    // Larger than kMaxField and than DbgPrint's 1024-byte buffer, so a cut made here loses nothing
    // the final line could have held.
    char tmp[1100];
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (m > 0) dbg_put(o, tmp, (size_t)m < sizeof tmp ? (size_t)m : sizeof tmp - 1);
}

// A 16-bit character string of the title, narrowed by keeping the low bytes.
static void dbg_narrow(char* out, size_t size, const uint16_t* w, size_t maxlen)
{
    size_t i = 0;
    // maxlen is tested before w[i] is read, so a counted string without a terminator is not read
    // past its end. Characters from 0x100 up become a question mark.
    for (; i + 1 < size && i < maxlen && w[i]; i++) out[i] = (char)(w[i] < 0x100 ? w[i] : '?');
    out[i] = 0;
}

// Copies plain text up to the next percent sign, then parses one conversion, rebuilds it and
// formats it with its argument. The buffer needs at least one byte; output beyond size - 1
// characters is dropped, but parsing goes on to the end of the format. Returns the length written.
static size_t dbg_format(char* buf, size_t size, const char* fmt, va_list ap)
{
    DbgOut o = {buf, size, 0};
    buf[0] = 0;
    const int kMaxField = 1000;
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            const char* q = strchr(p, '%');
            size_t len = q ? (size_t)(q - p) : strlen(p);
            dbg_put(&o, p, len);
            p += len;
            continue;
        }
        const char* start = p++;
        char flags[8];
        int nf = 0;
        // strchr also finds the terminating null, so *p is tested first; otherwise the scan would
        // run past the end of the format.
        while (*p && strchr("-+ #0", *p)) {
            if (nf < 7) flags[nf++] = *p;
            p++;
        }
        flags[nf] = 0;
        int width = -1, prec = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            p++;
            if (width < 0) {
                if (nf < 7) flags[nf++] = '-', flags[nf] = 0;
                // A negative starred width means left-justify: -12 becomes the flag '-' and width
                // 12. INT_MIN has no positive counterpart in an int, so it takes the cap instead.
                width = width == INT_MIN ? kMaxField : -width;
            }
        } else if (*p >= '1' && *p <= '9') {
            // Digits stop counting once the value reaches the cap, so no length of digits
            // overflows: 12345 stops at 1234 and is later cut to 1000.
            for (width = 0; *p >= '0' && *p <= '9'; p++) width = width < kMaxField ? width * 10 + (*p - '0') : width;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                prec = va_arg(ap, int);
                p++;
            } else {
                // A dot without digits gives precision 0. A negative starred precision stays
                // negative and is left out of the rebuilt conversion, as C prescribes.
                for (prec = 0; *p >= '0' && *p <= '9'; p++) prec = prec < kMaxField ? prec * 10 + (*p - '0') : prec;
            }
        }
        if (width > kMaxField) width = kMaxField;
        if (prec > kMaxField) prec = kMaxField;
        bool is64 = false, wide = false;
        const char* int_len = "";  // h and hh narrow an integer conversion
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            is64 = true;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            is64 = true;
            p += 2;
        } else if (p[0] == 'h' && p[1] == 'h') {
            int_len = "hh";
            p += 2;
        } else if (*p == 'h') {
            int_len = "h";
            p++;
        } else if (*p == 'q' || *p == 'j') {
            is64 = true;
            p++;
        } else if (*p == 'l' || *p == 'w') {
            // Matters only for strings. For integers it is dropped, since long has the size of int
            // on Windows.
            wide = true;
            p++;
        } else if (*p && strchr("zItL", *p)) {
            p++;
        }
        char conv = *p;
        if (!conv) {
            // The format ended inside a conversion: what there is of it is printed as it stands,
            // and parsing stops before the terminator is passed.
            dbg_put(&o, start, (size_t)(p - start));
            break;
        }
        p++;
        // The conversion rebuilt from what was parsed, with the lengths the
        // host formatter expects.
        char spec[40];
        // With at most 7 flags and numbers of at most 4 digits the result fits easily in 40 bytes.
        // Example: %08I64x arrives as flag 0, width 8 and is64, and is rebuilt as %08llx.
        int sn = snprintf(spec, sizeof spec, "%%%s", flags);
        if (width >= 0) sn += snprintf(spec + sn, sizeof spec - sn, "%d", width);
        if (prec >= 0) sn += snprintf(spec + sn, sizeof spec - sn, ".%d", prec);
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            snprintf(spec + sn, sizeof spec - sn, "%s%c", is64 ? "ll" : int_len, conv);
            // The argument's size must match the format: a 64-bit value takes two stack slots, and
            // reading only one would shift each argument after it.
            if (is64)
                dbg_putf(&o, spec, va_arg(ap, long long));
            else
                dbg_putf(&o, spec, va_arg(ap, int));
            break;
        case 'c':
        case 'C':
            snprintf(spec + sn, sizeof spec - sn, "c");
            dbg_putf(&o, spec, va_arg(ap, int) & 0xFF);
            break;
        case 's':
        case 'S': {
            const void* s = va_arg(ap, const void*);
            snprintf(spec + sn, sizeof spec - sn, "s");
            char narrow[1024];
            if (!s) {
                dbg_putf(&o, spec, "(null)");
            } else if (wide || conv == 'S') {
                // The precision limits how much of the title's string is read, not just how much
                // is printed.
                dbg_narrow(narrow, sizeof narrow, (const uint16_t*)s, prec >= 0 ? (size_t)prec : sizeof narrow);
                dbg_putf(&o, spec, narrow);
            } else {
                dbg_putf(&o, spec, (const char*)s);
            }
            break;
        }
        case 'Z': {
            // A counted string: X_ANSI_STRING, or with w its 16-bit counterpart.
            const X_ANSI_STRING* a = va_arg(ap, const X_ANSI_STRING*);
            if (!a || !a->Buffer) {
                dbg_putf(&o, "%s", "(null)");
            } else if (wide) {
                char narrow[1024];
                // Length is in bytes, so a Length of 10 means 5 characters.
                dbg_narrow(narrow, sizeof narrow, (const uint16_t*)(uintptr_t)a->Buffer, a->Length / 2);
                dbg_putf(&o, "%s", narrow);
            } else {
                // Length is passed as the precision because a counted string need not end in a
                // null.
                dbg_putf(&o, "%.*s", (int)a->Length, (const char*)(uintptr_t)a->Buffer);
            }
            break;
        }
        case 'p':
            snprintf(spec + sn, sizeof spec - sn, "p");
            dbg_putf(&o, spec, va_arg(ap, void*));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            snprintf(spec + sn, sizeof spec - sn, "%c", conv);
            dbg_putf(&o, spec, va_arg(ap, double));
            break;
        case 'n':
            (void)va_arg(ap, void*);
            break;
        case '%':
            dbg_put(&o, "%", 1);
            break;
        default:
            // An unknown letter is echoed with its flags and numbers, so %5y prints as %5y; it
            // takes no argument of its own.
            dbg_put(&o, start, (size_t)(p - start));
            break;
        }
    }
    return o.n;
}

extern "C" uint32_t __cdecl xk_DbgPrint(const char* Format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, Format);
    size_t n = Format ? dbg_format(buf, sizeof buf, Format, ap) : 0;
    va_end(ap);
    // Needed for a null Format, where dbg_format never ran and the buffer is still uninitialized.
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[--n] = 0;
    logf("DbgPrint: %s", buf);
    return 0;
}

extern "C" uint32_t __stdcall xk_XeLoadSection(XbeSectionHeader* Section)
{
    // Loading amounts to counting a reference here; the section's contents are not touched.
    LONG refs = InterlockedIncrement((volatile LONG*)&Section->SectionReferenceCount);
    LOG_K("XeLoadSection(%s) refs=%u", xbe_section_name(Section), (unsigned)refs);
    return 0;
}

extern "C" uint32_t __stdcall xk_XeUnloadSection(XbeSectionHeader* Section)
{
    volatile LONG* refs = (volatile LONG*)&Section->SectionReferenceCount;
    // A compare-and-swap loop lowers the count but never below zero. If another thread changed it
    // in between, the exchange returns the newer value and the loop retries with that; a count of
    // 0 skips the loop.
    for (LONG r = *refs; r > 0;) {
        LONG seen = InterlockedCompareExchange(refs, r - 1, r);
        if (seen == r) break;
        r = seen;
    }
    return 0;
}

extern "C" uint32_t __stdcall xk_PhyGetLinkState(uint32_t Mode) { return 0; }
extern "C" uint32_t __stdcall xk_PhyInitialize(uint32_t forceReset, uint32_t p2) { return 0; }
extern "C" uint32_t __stdcall xk_FscSetCacheSize(uint32_t pages) { return 0; }
// Leaves the caller's buffer unwritten, which agrees with the restore below: that one reads
// nothing from it.
extern "C" uint32_t __stdcall xk_KeSaveFloatingPointState(void* p) { return 0; }
extern "C" uint32_t __stdcall xk_KeRestoreFloatingPointState(void* p) { return 0; }

extern "C" void __stdcall xk_KeBugCheck(uint32_t code) { fatal("KeBugCheck(%08x)", code); }

extern "C" void __stdcall xk_HalReturnToFirmware(uint32_t Routine)
{
    logf("HalReturnToFirmware(%u) - game exited", Routine);
    log_backtrace("HalReturnToFirmware");
    // Hooks and the flush must come before TerminateProcess, which ends the process without
    // running exit handlers or writing out buffered stdio.
    log_run_exit_hooks();
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    // Keeps control from ever returning to the title.
    for (;;) Sleep(INFINITE);
}

extern "C" void __stdcall xk_HalInitiateShutdown()
{
    logf("HalInitiateShutdown");
    log_run_exit_hooks();
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;) Sleep(INFINITE);
}

extern "C" uint32_t __stdcall xk_HalIsResetOrShutdownPending() { return 0; }

extern "C" void __stdcall xk_HalRegisterShutdownNotification(uint32_t ShutdownRegistration, uint32_t Register) {}

// Only the low byte of WritePCISpace decides the direction, so a value of 0x100 counts as a read.
extern "C" void __stdcall xk_HalReadWritePCISpace(uint32_t BusNumber, uint32_t SlotNumber, uint32_t RegisterNumber,
                                                  uint8_t* Buffer, uint32_t Length, uint32_t WritePCISpace)
{
    // No PCI configuration space: reads see zeros, writes go nowhere.
    if ((WritePCISpace & 0xFF) == 0 && Buffer) memset(Buffer, 0, Length);
}

// HAL, AV and settings queries. The widescreen answers follow the configured aspect.

static uint32_t g_av_saved_data = 0;

// The threshold lies between 4:3 (1.33) and 16:9 (1.78).
static bool widescreen() { return g_video.aspect > 1.5f; }

void av_mode_size(uint32_t mode, int* width, int* height)
{
    static const struct {
        uint8_t code;
        int16_t w, h;
    } kSizes[] = {
        {0x02, 720, 480}, {0x03, 640, 480}, {0x04, 720, 480},  {0x05, 640, 576},   {0x06, 720, 576},
        {0x07, 640, 480}, {0x08, 720, 480}, {0x09, 640, 480},  {0x0A, 1280, 720},  {0x0B, 640, 480},
        {0x0C, 1920, 1080}, {0x0D, 640, 480}, {0x0E, 640, 480}, {0x0F, 640, 480}, {0x10, 640, 576},
    };
    // The size code is in bits 8 to 15: mode 0x00000A00 gives code 0x0A and 1280 by 720. A code
    // missing from the table keeps the 640 by 480 set below.
    uint8_t code = (mode >> 8) & 0xFF;
    *width = 640;
    *height = 480;
    for (const auto& s : kSizes) {
        if (s.code == code) {
            *width = s.w;
            *height = s.h;
        }
    }
}

extern "C" void __stdcall xk_AvSendTVEncoderOption(uint32_t RegisterBase, uint32_t Option, uint32_t Param,
                                                   uint32_t* Result)
{
    LOG_K("AvSendTVEncoderOption(%u, %x)", Option, Param);
    // Only option 6 has a nonzero answer, and its two values differ in bit 16 alone.
    if (Result) *Result = Option == 6 ? (widescreen() ? 0x004F0104 : 0x004E0104) : 0;
}

extern "C" uint32_t __stdcall xk_AvSetDisplayMode(uint32_t RegisterBase, uint32_t Step, uint32_t Mode, uint32_t Format,
                                                  uint32_t Pitch, uint32_t FrameBuffer)
{
    logf("AvSetDisplayMode(step %u, mode %08x, fmt %x, pitch %u, fb %08x)", Step, Mode, Format, Pitch, FrameBuffer);
    int w, h;
    av_mode_size(Mode, &w, &h);
    // Only the size is taken from Mode; address, pitch and format go to the GPU model as the title
    // gave them.
    nv2a_av_set_display_mode(FrameBuffer, Pitch, Format, w, h);
    return 0;
}

extern "C" uint32_t __stdcall xk_AvGetSavedDataAddress() { return g_av_saved_data; }

extern "C" void __stdcall xk_AvSetSavedDataAddress(uint32_t Address) { g_av_saved_data = Address; }

extern "C" uint32_t __stdcall xk_ExQueryNonVolatileSetting(uint32_t ValueIndex, uint32_t* Type, uint8_t* Value,
                                                           uint32_t ValueLength, uint32_t* ResultLength)
{
    // This index asks for a whole block: it is answered with zeros over the caller's full length,
    // typed 3 (binary), whereas the others yield one 32-bit value typed 4.
    if (ValueIndex == 0xFFFF) {
        if (Value) memset(Value, 0, ValueLength);
        if (Type) *Type = 3;
        if (ResultLength) *ResultLength = ValueLength;
        return 0;
    }
    uint32_t v = 0;
    switch (ValueIndex) {
    case 7: v = 1; break;
    case 8: v = widescreen() ? 0x000F0000 : 0x000E0000; break;
    case 0x103: v = 0x00400100; break;
    case 0x105: v = 1; break;
    case 2: case 9: case 10: case 11: case 12: case 0x101: case 0x104: v = 0; break;
    // An unknown index still succeeds with 0, and the log line is the only trace of it.
    default: logf("ExQueryNonVolatileSetting(%x) unknown -> 0", ValueIndex); break;
    }
    if (Type) *Type = 4;
    if (Value && ValueLength >= 4) memcpy(Value, &v, 4);
    if (ResultLength) *ResultLength = 4;
    return 0;
}

// SHA-1, HMAC-SHA1 and RC4 on state kept in the caller's buffers.

#pragma pack(push, 4)
struct XcSha1 {
    uint32_t h[5];
    uint32_t unused;
    uint64_t len;  // bytes absorbed
    uint8_t buf[64];
    uint32_t n;  // bytes in buf
};
#pragma pack(pop)
// h and unused fill 24 bytes, which puts len at 0x18. The 4-byte packing ends the structure right
// after n, at 100 bytes; with 8-byte alignment it would be padded to 104, more than a caller's
// 100-byte context holds.
static_assert(offsetof(XcSha1, len) == 0x18 && offsetof(XcSha1, buf) == 0x20 && offsetof(XcSha1, n) == 0x60);

// s must be from 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers use 1, 5
// and 30.
static inline uint32_t rol(uint32_t v, int s) { return v << s | v >> (32 - s); }

static void sha1_block(uint32_t h[5], const uint8_t* p)
{
    uint32_t w[80];
    // Words are big-endian: the bytes 61 62 63 80 become 0x61626380. The cast keeps the top byte's
    // shift out of the sign bit.
    for (int i = 0; i < 16; i++) w[i] = (uint32_t)p[4 * i] << 24 | p[4 * i + 1] << 16 | p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    // The result is added to the previous state, not stored over it, which chains each block to
    // those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

static void sha1_init(XcSha1* s)
{
    static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(s->h, kInit, sizeof kInit);
    s->len = 0;
    s->n = 0;
}

// Collects input in buf and hashes it whenever 64 bytes are full, so n is below 64 on return. With
// 60 bytes held and 10 arriving, 4 complete the block and 6 stay for the next call.
static void sha1_update(XcSha1* s, const uint8_t* in, uint32_t n)
{
    s->len += n;
    // A title may hand over a context it filled itself; keep the index in range.
    if (s->n > 63) s->n = 0;
    while (n > 0) {
        uint32_t take = 64 - s->n < n ? 64 - s->n : n;
        memcpy(s->buf + s->n, in, take);
        s->n += take;
        in += take;
        n -= take;
        if (s->n == 64) {
            sha1_block(s->h, s->buf);
            s->n = 0;
        }
    }
}

static void sha1_final(XcSha1* s, uint8_t digest[20])
{
    // Taken before padding, because sha1_update adds the padding to len as well.
    uint64_t bits = s->len * 8;
    static const uint8_t kPad[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the length. 3 bytes held need 53 more; 60 held
    // need 60 more and spill into a second block. The result runs from 1 to 64, so the 0x80 byte
    // is always included and kPad is long enough.
    uint32_t fill = (s->n < 56 ? 56 : 120) - s->n;
    sha1_update(s, kPad, fill);
    uint8_t len_be[8];
    for (int i = 0; i < 8; i++) len_be[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha1_update(s, len_be, 8);
    // Digest bytes are big-endian too: byte 5 is h[1] shifted right by 16.
    for (int i = 0; i < 20; i++) digest[i] = (uint8_t)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

extern "C" void __stdcall xk_XcSHAInit(XcSha1* ctx) { sha1_init(ctx); }
extern "C" void __stdcall xk_XcSHAUpdate(XcSha1* ctx, const uint8_t* in, uint32_t n) { sha1_update(ctx, in, n); }
extern "C" void __stdcall xk_XcSHAFinal(XcSha1* ctx, uint8_t* digest) { sha1_final(ctx, digest); }

extern "C" void __stdcall xk_XcHMAC(const uint8_t* key, uint32_t keylen, const uint8_t* d1, uint32_t n1,
                                    const uint8_t* d2, uint32_t n2, uint8_t* out)
{
    // Shorter keys rely on these zeros as padding to the 64-byte block; a longer key is replaced
    // by its 20-byte digest.
    uint8_t k[64] = {};
    XcSha1 s;
    if (keylen > 64) {
        sha1_init(&s);
        sha1_update(&s, key, keylen);
        sha1_final(&s, k);
    } else if (keylen) {
        memcpy(k, key, keylen);
    }
    uint8_t pad[64], inner[20];
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    sha1_init(&s);
    sha1_update(&s, pad, 64);
    // The two pieces are hashed as one message, d1 first, and a null piece is skipped.
    if (d1) sha1_update(&s, d1, n1);
    if (d2) sha1_update(&s, d2, n2);
    sha1_final(&s, inner);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5C;
    sha1_init(&s);
    sha1_update(&s, pad, 64);
    sha1_update(&s, inner, 20);
    // out is written last, after the key and both pieces have been read, so it may overlap them.
    sha1_final(&s, out);
}

struct XcRc4 {
    // A permutation of 0 to 255: key setup and encryption only ever swap its entries.
    uint8_t S[256];
    uint8_t i;
    uint8_t j;
};
static_assert(sizeof(XcRc4) == 258);

extern "C" void __stdcall xk_XcRC4Key(XcRc4* ks, uint32_t keylen, const uint8_t* key)
{
    for (int i = 0; i < 256; i++) ks->S[i] = (uint8_t)i;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        // An empty key would divide by zero; it schedules as a key of zeros.
        j = (uint8_t)(j + ks->S[i] + (keylen ? key[i % keylen] : 0));
        uint8_t t = ks->S[i];
        ks->S[i] = ks->S[j];
        ks->S[j] = t;
    }
    // Encryption starts from zero indices, so the j used for the key schedule must not carry over.
    ks->i = 0;
    ks->j = 0;
}

// Works in place by XOR with the key stream, so the same call encrypts and decrypts. The indices
// are saved at the end: calls of 5 and 3 bytes give the same result as one of 8.
extern "C" void __stdcall xk_XcRC4Crypt(XcRc4* ks, uint32_t n, uint8_t* data)
{
    uint8_t i = ks->i, j = ks->j;
    for (uint32_t k = 0; k < n; k++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + ks->S[i]);
        uint8_t t = ks->S[i];
        ks->S[i] = ks->S[j];
        ks->S[j] = t;
        // The sum is cut to 8 bits to stay inside S: 200 + 100 selects entry 44.
        data[k] ^= ks->S[(uint8_t)(ks->S[i] + ks->S[j])];
    }
    ks->i = i;
    ks->j = j;
}
