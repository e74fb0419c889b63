#include "cpu/mmio.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

// The window table is only appended to; readers take the count with acquire
// order and never lock.
static MmioRegion g_regions[kMmioMaxRegions];
static int g_nregions;

static uint32_t ram_rd(void*, uint32_t addr, unsigned size)
{
    uint32_t v = 0;
    memcpy(&v, (const void*)(uintptr_t)addr, size);
    return v;
}

static void ram_wr(void*, uint32_t addr, uint32_t value, unsigned size)
{
    memcpy((void*)(uintptr_t)addr, &value, size);
}

// Rewritten sites whose operand later lands in ordinary memory.
static const MmioRegion g_ram_region = {0, 0xFFFFFFFFu, ram_rd, ram_wr, nullptr, "RAM"};

static constexpr uint32_t g_mmio_debug_lo = 0xFE850000;
static constexpr uint32_t g_mmio_debug_hi = 0xFE854000;
static std::atomic<int> g_mmio_debug_logged;

static uint32_t g_port_logged[64];
static int g_nport_logged;

enum : uint32_t {
    FLAG_CF = 0x001,
    FLAG_PF = 0x004,
    FLAG_AF = 0x010,
    FLAG_ZF = 0x040,
    FLAG_SF = 0x080,
    FLAG_DF = 0x400,
    FLAG_OF = 0x800,
};

// Group-1 operation numbers, as in the opcode bits 3-5 and the ModRM reg field.
enum AluOp { ALU_ADD = 0, ALU_OR = 1, ALU_ADC = 2, ALU_SBB = 3, ALU_AND = 4, ALU_SUB = 5, ALU_XOR = 6, ALU_CMP = 7, ALU_TEST };

// Memory that devices committed inside their windows, appended like the windows.
struct MemoryRange {
    uint32_t base, size;
};
static MemoryRange g_memory[kMmioMaxRegions];
static int g_nmemory;

static bool in_device_memory(uint32_t addr)
{
    int n = __atomic_load_n(&g_nmemory, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (addr - g_memory[i].base < g_memory[i].size) return true;
    return false;
}

const MmioRegion* mmio_find_region(uint32_t addr)
{
    int n = __atomic_load_n(&g_nregions, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (addr - g_regions[i].base < g_regions[i].size) return in_device_memory(addr) ? nullptr : &g_regions[i];
    return nullptr;
}

static inline uint32_t size_mask(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

static inline uint32_t rd16(const uint8_t* p) { return p[0] | (uint32_t)p[1] << 8; }
static inline uint32_t rd32(const uint8_t* p) { return rd16(p) | rd16(p + 2) << 16; }

static inline bool is_ignored_prefix(uint8_t b) { return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E; }

// Byte registers 4-7 are the second bytes of EAX..EBX.
static uint32_t reg_get(const MmioCpu* c, unsigned r, unsigned size)
{
    if (size == 1) return r < 4 ? c->gpr[r] & 0xFF : (c->gpr[r - 4] >> 8) & 0xFF;
    return c->gpr[r] & size_mask(size);
}

static void reg_set(MmioCpu* c, unsigned r, unsigned size, uint32_t v)
{
    if (size == 1) {
        if (r < 4)
            c->gpr[r] = (c->gpr[r] & ~0xFFu) | (v & 0xFF);
        else
            c->gpr[r - 4] = (c->gpr[r - 4] & ~0xFF00u) | (v & 0xFF) << 8;
    } else if (size == 2) {
        c->gpr[r] = (c->gpr[r] & 0xFFFF0000u) | (v & 0xFFFF);
    } else {
        c->gpr[r] = v;
    }
}

static uint32_t alu(int op, uint32_t a, uint32_t b, unsigned size, uint32_t* eflags)
{
    const uint32_t m = size_mask(size), sign = 1u << (8 * size - 1);
    a &= m;
    b &= m;
    uint32_t r, f = 0;
    switch (op) {
    case ALU_ADD:
        r = (a + b) & m;
        if (r < a) f |= FLAG_CF;
        if ((a ^ r) & ~(a ^ b) & sign) f |= FLAG_OF;
        f |= (a ^ b ^ r) & FLAG_AF;
        break;
    case ALU_SUB:
    case ALU_CMP:
        r = (a - b) & m;
        if (a < b) f |= FLAG_CF;
        if ((a ^ r) & (a ^ b) & sign) f |= FLAG_OF;
        f |= (a ^ b ^ r) & FLAG_AF;
        break;
    case ALU_OR: r = a | b; break;
    case ALU_XOR: r = a ^ b; break;
    default: r = a & b; break;  // AND, TEST
    }
    if (r == 0) f |= FLAG_ZF;
    if (r & sign) f |= FLAG_SF;
    if (!__builtin_parity(r & 0xFF)) f |= FLAG_PF;
    *eflags = (*eflags & ~kMmioArithFlags) | f;
    return r;
}

// Length of a ModRM operand (ModRM, SIB, displacement) with 32-bit addressing;
// false for a register operand, which cannot be the access that faulted.
static bool modrm_len(const uint8_t* p, unsigned* len)
{
    unsigned mod = p[0] >> 6, rm = p[0] & 7, n = 1;
    if (mod == 3) return false;
    if (rm == 4) {
        n = 2;
        if (mod == 0 && (p[1] & 7) == 5) n += 4;
    } else if (mod == 0 && rm == 5) {
        n += 4;
    }
    if (mod == 1) n += 1;
    else if (mod == 2) n += 4;
    *len = n;
    return true;
}

static uint32_t modrm_address(const MmioCpu* c, const uint8_t* p)
{
    unsigned mod = p[0] >> 6, rm = p[0] & 7, i = 1;
    uint32_t ea;
    if (rm == 4) {
        unsigned sib = p[i++], base = sib & 7, index = (sib >> 3) & 7;
        ea = index == 4 ? 0 : c->gpr[index] << (sib >> 6);
        if (mod == 0 && base == 5) {
            ea += rd32(p + i);
            i += 4;
        } else {
            ea += c->gpr[base];
        }
    } else if (mod == 0 && rm == 5) {
        ea = rd32(p + i);
        i += 4;
    } else {
        ea = c->gpr[rm];
    }
    if (mod == 1) ea += (uint32_t)(int32_t)(int8_t)p[i];
    else if (mod == 2) ea += rd32(p + i);
    return ea;
}

uint32_t mmio_operand_address(const MmioCpu* c, const uint8_t* code)
{
    unsigned i = 0;
    while (i < 14 && (is_ignored_prefix(code[i]) || code[i] == 0x66)) i++;
    uint8_t op = code[i];
    if (op >= 0xA0 && op <= 0xA3) return rd32(code + i + 1);
    if (op == 0x0F) return modrm_address(c, code + i + 2);
    return modrm_address(c, code + i + 1);
}

static uint32_t dev_read(const MmioRegion* r, uint32_t addr, unsigned size)
{
    return r->rd(r->opaque, addr - r->base, size) & size_mask(size);
}

static void dev_write(const MmioCpu* c, const uint8_t* code, const MmioRegion* r, uint32_t addr, uint32_t value,
                      unsigned size)
{
    if (addr >= g_mmio_debug_lo && addr < g_mmio_debug_hi && log_take_slot(g_mmio_debug_logged, 40)) {
        logf("MMIO dbg write %08x = %08x (size %d) eip=%08lx [%02x %02x %02x %02x %02x %02x] eax=%08lx ecx=%08lx "
             "edx=%08lx esi=%08lx edi=%08lx",
             addr, value, size, (unsigned long)c->eip, code[0], code[1], code[2], code[3], code[4], code[5],
             (unsigned long)c->gpr[MMIO_EAX], (unsigned long)c->gpr[MMIO_ECX], (unsigned long)c->gpr[MMIO_EDX],
             (unsigned long)c->gpr[MMIO_ESI], (unsigned long)c->gpr[MMIO_EDI]);
    }
    r->wr(r->opaque, addr - r->base, value & size_mask(size), size);
}

bool mmio_emulate(MmioCpu* c, const uint8_t* code, const MmioRegion* r, uint32_t addr)
{
    unsigned i = 0, osz = 4;
    for (; i < 14; i++) {
        if (code[i] == 0x66) osz = 2;
        else if (!is_ignored_prefix(code[i])) break;
    }
    const uint8_t op = code[i++];
    unsigned reg = 0, len = 0;
    // Every form is decoded to its full length before the device is touched, so
    // a failure has no side effects and the string emulation can be tried next.
    auto modrm = [&]() {
        if (!modrm_len(code + i, &len)) return false;
        reg = (code[i] >> 3) & 7;
        i += len;
        return true;
    };
    auto imm = [&](unsigned n) {
        uint32_t v = n == 1 ? code[i] : n == 2 ? rd16(code + i) : rd32(code + i);
        i += n;
        return v;
    };

    if (op <= 0x3B && (op & 7) <= 3) {
        int kind = (op >> 3) & 7;
        if (kind == ALU_ADC || kind == ALU_SBB || !modrm()) return false;
        unsigned size = (op & 1) ? osz : 1;
        if (i > 15) return false;
        if (op & 2) {
            uint32_t res = alu(kind, reg_get(c, reg, size), dev_read(r, addr, size), size, &c->eflags);
            if (kind != ALU_CMP) reg_set(c, reg, size, res);
        } else {
            uint32_t res = alu(kind, dev_read(r, addr, size), reg_get(c, reg, size), size, &c->eflags);
            if (kind != ALU_CMP) dev_write(c, code, r, addr, res, size);
        }
        c->eip += i;
        return true;
    }

    switch (op) {
    case 0x80:
    case 0x81:
    case 0x83: {
        if (!modrm() || reg == ALU_ADC || reg == ALU_SBB) return false;
        unsigned size = op == 0x80 ? 1 : osz;
        uint32_t b = op == 0x81 ? imm(osz) : (uint32_t)(int32_t)(int8_t)imm(1);
        if (i > 15) return false;
        uint32_t res = alu(reg, dev_read(r, addr, size), b, size, &c->eflags);
        if (reg != ALU_CMP) dev_write(c, code, r, addr, res, size);
        break;
    }
    case 0x84:
    case 0x85: {
        if (!modrm() || i > 15) return false;
        unsigned size = op == 0x84 ? 1 : osz;
        alu(ALU_TEST, dev_read(r, addr, size), reg_get(c, reg, size), size, &c->eflags);
        break;
    }
    case 0xF6:
    case 0xF7: {
        if (!modrm() || reg != 0) return false;
        unsigned size = op == 0xF6 ? 1 : osz;
        uint32_t b = imm(size);
        if (i > 15) return false;
        alu(ALU_TEST, dev_read(r, addr, size), b, size, &c->eflags);
        break;
    }
    case 0x88:
    case 0x89: {
        if (!modrm() || i > 15) return false;
        unsigned size = op == 0x88 ? 1 : osz;
        dev_write(c, code, r, addr, reg_get(c, reg, size), size);
        break;
    }
    case 0x8A:
    case 0x8B: {
        if (!modrm() || i > 15) return false;
        unsigned size = op == 0x8A ? 1 : osz;
        reg_set(c, reg, size, dev_read(r, addr, size));
        break;
    }
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3: {
        i += 4;  // moffs32; the faulting address is the operand
        if (i > 15) return false;
        unsigned size = (op & 1) ? osz : 1;
        if (op <= 0xA1) reg_set(c, MMIO_EAX, size, dev_read(r, addr, size));
        else dev_write(c, code, r, addr, reg_get(c, MMIO_EAX, size), size);
        break;
    }
    case 0xC6:
    case 0xC7: {
        if (!modrm()) return false;
        unsigned size = op == 0xC6 ? 1 : osz;
        uint32_t v = imm(size);
        if (i > 15) return false;
        dev_write(c, code, r, addr, v, size);
        break;
    }
    case 0x0F: {
        const uint8_t op2 = code[i++];
        if (op2 != 0xB6 && op2 != 0xB7 && op2 != 0xBE && op2 != 0xBF) return false;
        if (!modrm() || i > 15) return false;
        unsigned ssize = (op2 & 1) ? 2 : 1;
        uint32_t v = dev_read(r, addr, ssize);
        if (op2 >= 0xBE) v = ssize == 1 ? (uint32_t)(int32_t)(int8_t)v : (uint32_t)(int32_t)(int16_t)v;
        reg_set(c, reg, osz, v);
        break;
    }
    case 0xFF: {
        // A 16-bit push would need a 2-byte stack slot; titles never push a
        // register that way, so it fails loudly instead of pushing 4 bytes.
        if (!modrm() || reg != 6 || osz != 4 || i > 15) return false;
        c->push_value = dev_read(r, addr, 4);
        c->gpr[MMIO_ESP] -= 4;
        c->pushed = true;
        break;
    }
    default:
        return false;
    }
    c->eip += i;
    return true;
}

static uint32_t mem_read(uint32_t addr, unsigned size)
{
    const MmioRegion* r = mmio_find_region(addr);
    return r ? dev_read(r, addr, size) : ram_rd(nullptr, addr, size);
}

static void mem_write(const MmioCpu* c, const uint8_t* code, uint32_t addr, uint32_t v, unsigned size)
{
    const MmioRegion* r = mmio_find_region(addr);
    if (r) dev_write(c, code, r, addr, v, size);
    else ram_wr(nullptr, addr, v, size);
}

bool mmio_emulate_string(MmioCpu* c, const uint8_t* code)
{
    unsigned i = 0, osz = 4;
    bool rep = false;
    for (; i < 14; i++) {
        if (code[i] == 0xF2 || code[i] == 0xF3) rep = true;
        else if (code[i] == 0x66) osz = 2;
        else break;
    }
    const uint8_t op = code[i++];
    const bool movs = op == 0xA4 || op == 0xA5, stos = op == 0xAA || op == 0xAB, lods = op == 0xAC || op == 0xAD;
    if (!movs && !stos && !lods) return false;
    const unsigned size = (op & 1) ? osz : 1;
    const uint32_t step = (c->eflags & FLAG_DF) ? 0u - size : size;
    uint32_t count = rep ? c->gpr[MMIO_ECX] : 1;
    for (; count; count--) {
        uint32_t v = 0;
        if (movs || lods) {
            v = mem_read(c->gpr[MMIO_ESI], size);
            c->gpr[MMIO_ESI] += step;
        }
        if (stos) v = c->gpr[MMIO_EAX] & size_mask(size);
        if (movs || stos) {
            mem_write(c, code, c->gpr[MMIO_EDI], v, size);
            c->gpr[MMIO_EDI] += step;
        }
        if (lods) reg_set(c, MMIO_EAX, size, v);
    }
    if (rep) c->gpr[MMIO_ECX] = 0;
    c->eip += i;
    return true;
}

// Each (direction, port) pair is logged once while the set has room, then at
// every access of a pair it could not record.
static void port_log(bool out, uint32_t port, uint32_t value)
{
    uint32_t key = port + (out ? 0x10000 : 0);
    int n = g_nport_logged;
    for (int k = 0; k < n; k++)
        if (g_port_logged[k] == key) return;
    if (n < 64) {
        g_port_logged[n] = key;
        g_nport_logged = n + 1;
    }
    logf("port I/O: %s port %04x%s%08x", out ? "out" : "in", port, out ? " = " : "", out ? value : 0u);
}

bool mmio_emulate_port_io(MmioCpu* c, const uint8_t* code, unsigned* nop_len)
{
    unsigned i = 0;
    const bool o16 = code[0] == 0x66;
    if (o16) i = 1;
    const uint8_t op = code[i];
    const unsigned wide = o16 ? 2 : 4;
    unsigned len;
    *nop_len = 0;
    switch (op) {
    case 0xE4:  // IN and OUT: bit 3 clear for an immediate port, bit 1 set for OUT
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF: {
        const bool imm_port = !(op & 8), out = op & 2;
        const unsigned size = (op & 1) ? wide : 1;
        uint32_t port = imm_port ? code[i + 1] : c->gpr[MMIO_EDX] & 0xFFFF;
        len = i + (imm_port ? 2 : 1);
        if (out) {
            port_log(true, port, reg_get(c, MMIO_EAX, size));
        } else {
            reg_set(c, MMIO_EAX, size, 0);
            port_log(false, port, 0);
        }
        break;
    }
    case 0xFA:  // CLI
    case 0xFB:  // STI
        len = i + 1;
        if (!o16) *nop_len = 1;
        break;
    case 0x0F:
        switch (code[i + 1]) {
        case 0x06:  // CLTS
        case 0x08:  // INVD
        case 0x09:  // WBINVD
        case 0x30:  // WRMSR
            if (!o16) *nop_len = 2;
            break;
        case 0x32:  // RDMSR: reads 0 every time, so it stays in place
            c->gpr[MMIO_EAX] = 0;
            c->gpr[MMIO_EDX] = 0;
            break;
        default:
            return false;
        }
        len = i + 2;
        break;
    default:
        return false;
    }
    c->eip += len;
    return true;
}

#ifdef _WIN32
#include <windows.h>

#include "debug.h"
#include "nv2a/compat/nv2a_compat.h"
#include "xbe.h"

namespace {

struct PatchSite {
    uint8_t insn[16];  // the instruction as it was before rewriting
    int len;
    uint32_t addr;
};

constexpr uint32_t kImageBase = kXbeBase, kTitleLo = kXbeRegionStart, kTitleHi = kXbeRegionEnd;

PatchSite* g_sites;
int g_nsites;  // written under g_patch_lock, peeked without it
uint8_t* g_stubs;
CRITICAL_SECTION g_patch_lock;
bool g_patch_enabled = true;
// Odd while title code is being rewritten; the handler copies instruction bytes
// only between two equal even readings, so it never decodes a torn site.
LONG g_code_seq;
void (*g_rewrite_hook)(uint32_t);
SRWLOCK g_register_lock = SRWLOCK_INIT;

// PUSH r/m32 on the fault path: the host's exception frame lies just below the
// faulting stack pointer, so the value is stored by a thunk that runs after the
// context is restored: push [tls value], push [tls return], ret. The thunk reads
// the slots inline in the thread block, so both must be below 64.
uint8_t* g_push_thunk;
DWORD g_push_tls[2];

bool in_title(uint32_t eip) { return xbe_title_code(eip); }

bool readable(uint32_t addr)
{
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery((const void*)(uintptr_t)addr, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT) return false;
    return !(mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) && (mbi.Protect & 0xEE);
}

// Copies 16 instruction bytes at eip into a zero-padded buffer; bytes on a next
// page that is not readable (the instruction cannot extend there) stay zero.
void copy_code(uint32_t eip, uint8_t* buf)
{
    memset(buf, 0, kMmioInsnBuf);
    uint32_t n = 16;
    if ((eip & 0xFFF) > 0x1000 - 16 && !(eip >= kImageBase && eip + 16 <= kTitleHi)) {
        n = 0x1000 - (eip & 0xFFF);
        if (readable(eip + n)) n = 16;
    }
    memcpy(buf, (const void*)(uintptr_t)eip, n);
}

void wait_for_rewrite()
{
    EnterCriticalSection(&g_patch_lock);
    LeaveCriticalSection(&g_patch_lock);
}

void fetch_insn(uint32_t eip, uint8_t* buf)
{
    for (;;) {
        LONG s = __atomic_load_n(&g_code_seq, __ATOMIC_ACQUIRE);
        if (!(s & 1)) {
            copy_code(eip, buf);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&g_code_seq, __ATOMIC_RELAXED) == s) return;
        }
        wait_for_rewrite();
    }
}

// A jump that this trap wrote over a site (it targets the start of a stub slot).
bool is_stub_jump(uint32_t at, const uint8_t* code)
{
    if (code[0] != 0xE9 || !g_stubs) return false;
    uint32_t off = at + 5 + rd32(code + 1) - (uint32_t)(uintptr_t)g_stubs;
    return off < (uint32_t)kMmioMaxSites * kMmioStubSize && off % kMmioStubSize == 0;
}

void cpu_from_context(MmioCpu* c, const CONTEXT* x)
{
    c->gpr[MMIO_EAX] = x->Eax;
    c->gpr[MMIO_ECX] = x->Ecx;
    c->gpr[MMIO_EDX] = x->Edx;
    c->gpr[MMIO_EBX] = x->Ebx;
    c->gpr[MMIO_ESP] = x->Esp;
    c->gpr[MMIO_EBP] = x->Ebp;
    c->gpr[MMIO_ESI] = x->Esi;
    c->gpr[MMIO_EDI] = x->Edi;
    c->eflags = x->EFlags;
    c->eip = x->Eip;
    c->pushed = false;
    c->push_value = 0;
}

void cpu_to_context(const MmioCpu* c, CONTEXT* x)
{
    x->Eax = c->gpr[MMIO_EAX];
    x->Ecx = c->gpr[MMIO_ECX];
    x->Edx = c->gpr[MMIO_EDX];
    x->Ebx = c->gpr[MMIO_EBX];
    x->Esp = c->gpr[MMIO_ESP];
    x->Ebp = c->gpr[MMIO_EBP];
    x->Esi = c->gpr[MMIO_ESI];
    x->Edi = c->gpr[MMIO_EDI];
    x->EFlags = c->eflags;
    x->Eip = c->eip;
    if (c->pushed) {
        uint32_t* slots;
        asm("movl %%fs:0x18, %0" : "=r"(slots));
        slots = (uint32_t*)((uint8_t*)slots + 0xE10);
        slots[g_push_tls[0]] = c->push_value;
        slots[g_push_tls[1]] = c->eip;
        x->Esp = c->gpr[MMIO_ESP] + 4;
        x->Eip = (DWORD)(uintptr_t)g_push_thunk;
    }
}

void write_code_begin(uint8_t* p, unsigned len, DWORD* old)
{
    __atomic_add_fetch(&g_code_seq, 1, __ATOMIC_SEQ_CST);
    if (!VirtualProtect(p, len, PAGE_EXECUTE_READWRITE, old))
        fatal("mmio: cannot unprotect title code at %08x (err %lu)", (unsigned)(uintptr_t)p, GetLastError());
}

void write_code_end(uint8_t* p, unsigned len, DWORD old)
{
    DWORD dummy;
    VirtualProtect(p, len, old, &dummy);
    FlushInstructionCache(GetCurrentProcess(), p, len);
    __atomic_add_fetch(&g_code_seq, 1, __ATOMIC_RELEASE);
}

void build_stub(int idx, uint32_t site, unsigned len)
{
    uint8_t* s = g_stubs + idx * kMmioStubSize;
    uint32_t slot = (uint32_t)(uintptr_t)s;
    uint32_t call = (uint32_t)(uintptr_t)&mmio_site_dispatch - (slot + 0x0D);
    uint32_t back = site + len - (slot + 0x17);
    s[0x00] = 0x9C;
    s[0x01] = 0x60;
    s[0x02] = 0x54;
    s[0x03] = 0x68;
    memcpy(s + 0x04, &idx, 4);
    s[0x08] = 0xE8;
    memcpy(s + 0x09, &call, 4);
    s[0x0D] = 0x83;
    s[0x0E] = 0xC4;
    s[0x0F] = 0x08;
    s[0x10] = 0x61;
    s[0x11] = 0x9D;
    s[0x12] = 0xE9;
    memcpy(s + 0x13, &back, 4);
    FlushInstructionCache(GetCurrentProcess(), s, kMmioStubSize);
}

// Another thread may be executing the site: byte 0 becomes int3 first (a thread
// that meets it waits for the lock and resumes at the site), then the tail is
// written, then the jump's opcode replaces the int3. The IPIs between the steps
// make sure no processor still holds a partly fetched old instruction.
void rewrite_site(uint32_t site, int idx, unsigned len)
{
    uint8_t* p = (uint8_t*)(uintptr_t)site;
    uint8_t jmp[16];
    uint32_t rel = (uint32_t)(uintptr_t)(g_stubs + idx * kMmioStubSize) - (site + 5);
    jmp[0] = 0xE9;
    memcpy(jmp + 1, &rel, 4);
    memset(jmp + 5, 0x90, len - 5);
    DWORD old;
    write_code_begin(p, len, &old);
    __atomic_store_n(p, (uint8_t)0xCC, __ATOMIC_SEQ_CST);
    FlushProcessWriteBuffers();
    if (g_rewrite_hook) g_rewrite_hook(site);
    for (unsigned k = 1; k < len; k++) __atomic_store_n(p + k, jmp[k], __ATOMIC_RELAXED);
    FlushProcessWriteBuffers();
    __atomic_exchange_n(p, (uint8_t)0xE9, __ATOMIC_SEQ_CST);
    write_code_end(p, len, old);
}

void try_patch_site(uint32_t old_eip, uint32_t new_eip, const uint8_t* code)
{
    unsigned len = new_eip - old_eip;
    if (old_eip < kTitleLo || new_eip > kTitleHi || len < 5 || len > 16 || !g_patch_enabled) return;
    // A trace point keeps its site: re-arming it would write int3 over the jump.
    if (debug_tracepoint_at(old_eip)) return;
    unsigned i = 0;
    while (i < len && (is_ignored_prefix(code[i]) || code[i] == 0x66)) i++;
    if (code[i] == 0xFF) return;
    if (__atomic_load_n(&g_nsites, __ATOMIC_RELAXED) >= kMmioMaxSites) return;
    EnterCriticalSection(&g_patch_lock);
    // Unchanged bytes also mean it is not rewritten yet (a rewritten site starts with E9).
    if (g_nsites < kMmioMaxSites && memcmp((const void*)(uintptr_t)old_eip, code, len) == 0) {
        int idx = g_nsites;
        PatchSite* s = &g_sites[idx];
        memcpy(s->insn, code, len);
        s->len = (int)len;
        s->addr = old_eip;
        build_stub(idx, old_eip, len);
        rewrite_site(old_eip, idx, len);
        __atomic_store_n(&g_nsites, idx + 1, __ATOMIC_RELEASE);
    }
    LeaveCriticalSection(&g_patch_lock);
}

// Unprefixed privileged instructions become no-ops. The 2-byte forms are written
// with one 16-bit store, atomic because it never crosses a 64-byte line.
void nop_out_site(uint32_t eip, const uint8_t* code, unsigned n)
{
    if (eip < kTitleLo || eip + n > kTitleHi || !g_patch_enabled) return;
    if (n == 2 && (eip & 0x3F) == 0x3F) return;
    // A trace point puts its saved first byte back at every hit: over a no-op
    // that byte would make another instruction.
    if (debug_tracepoint_at(eip)) return;
    uint8_t* p = (uint8_t*)(uintptr_t)eip;
    EnterCriticalSection(&g_patch_lock);
    if (memcmp(p, code, n) == 0) {
        DWORD old;
        write_code_begin(p, n, &old);
        if (n == 1) __atomic_store_n(p, (uint8_t)0x90, __ATOMIC_SEQ_CST);
        else asm volatile("movw %1, %0" : "=m"(*(uint16_t*)p) : "r"((uint16_t)0x9066) : "memory");
        write_code_end(p, n, old);
    }
    LeaveCriticalSection(&g_patch_lock);
}

bool privileged(CONTEXT* x)
{
    uint8_t code[kMmioInsnBuf];
    fetch_insn(x->Eip, code);
    // Another thread turned it into no-ops after this one trapped on it.
    if (code[0] == 0x90 || (code[0] == 0x66 && code[1] == 0x90)) return true;
    MmioCpu c;
    cpu_from_context(&c, x);
    unsigned nop_len;
    if (!mmio_emulate_port_io(&c, code, &nop_len)) return false;
    if (nop_len) nop_out_site(x->Eip, code, nop_len);
    cpu_to_context(&c, x);
    return true;
}

LONG data_access(CONTEXT* x, const MmioRegion* r, uint32_t addr)
{
    uint8_t code[kMmioInsnBuf];
    const uint32_t eip = x->Eip;
    fetch_insn(eip, code);
    // Another thread rewrote the site after this one faulted on it: run the jump.
    if (is_stub_jump(eip, code)) return EXCEPTION_CONTINUE_EXECUTION;
    MmioCpu c;
    cpu_from_context(&c, x);
    if (mmio_emulate(&c, code, r, addr)) {
        uint32_t next = c.eip;
        cpu_to_context(&c, x);
        try_patch_site(eip, next, code);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (mmio_emulate_string(&c, code)) {
        cpu_to_context(&c, x);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    fatal("MMIO %s: cannot emulate instruction at %08lx (%02x %02x %02x %02x %02x %02x) addr %08x", r->name,
          (unsigned long)eip, code[0], code[1], code[2], code[3], code[4], code[5], addr);
}

// A thread that met the int3 of a site being rewritten resumes at the site once
// the rewrite is complete.
LONG breakpoint(const EXCEPTION_RECORD* rec, CONTEXT* x)
{
    uint32_t at = (uint32_t)(uintptr_t)rec->ExceptionAddress;
    if (!in_title(at)) return EXCEPTION_CONTINUE_SEARCH;
    uint8_t code[kMmioInsnBuf];
    wait_for_rewrite();
    fetch_insn(at, code);
    if (!is_stub_jump(at, code)) return EXCEPTION_CONTINUE_SEARCH;
    x->Eip = at;
    return EXCEPTION_CONTINUE_EXECUTION;
}

__attribute__((force_align_arg_pointer)) LONG CALLBACK mmio_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    CONTEXT* x = ep->ContextRecord;
    switch (rec->ExceptionCode) {
    case STATUS_PRIVILEGED_INSTRUCTION:
        if (in_title(x->Eip) && privileged(x)) return EXCEPTION_CONTINUE_EXECUTION;
        return EXCEPTION_CONTINUE_SEARCH;
    case EXCEPTION_BREAKPOINT:
        return breakpoint(rec, x);
    case EXCEPTION_ACCESS_VIOLATION:
        break;
    default:
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    const uint32_t addr = (uint32_t)rec->ExceptionInformation[1];
    const MmioRegion* r = mmio_find_region(addr);
    if (!r) {
        // Some hosts (Wine among them) report privileged instructions this way.
        if (addr == 0xFFFFFFFFu && in_title(x->Eip) && privileged(x)) {
            static std::atomic<int> logged;
            if (log_take_slot(logged, 1)) logf("privileged instruction reported as access violation (Wine) - emulated");
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Executing inside a window is no register access.
    if (rec->ExceptionInformation[0] == 8) return EXCEPTION_CONTINUE_SEARCH;
    return data_access(x, r, addr);
}

void make_push_thunk()
{
    g_push_tls[0] = TlsAlloc();
    g_push_tls[1] = TlsAlloc();
    // Only the first 64 slots live inline in the thread block at fs:[0xE10]; a
    // push stored from the handler instead would land in the host's exception
    // frame below the faulting stack pointer.
    if (g_push_tls[0] >= 64 || g_push_tls[1] >= 64)
        fatal("mmio_init: TLS slots %lu/%lu are not in the thread block's inline array", g_push_tls[0],
              g_push_tls[1]);
    uint8_t* t = (uint8_t*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!t) fatal("mmio_init: cannot allocate the push thunk (err %lu)", GetLastError());
    for (int k = 0; k < 2; k++) {
        uint32_t off = 0xE10 + 4 * g_push_tls[k];
        t[7 * k + 0] = 0x64;  // fs:
        t[7 * k + 1] = 0xFF;  // push dword [disp32]
        t[7 * k + 2] = 0x35;
        memcpy(t + 7 * k + 3, &off, 4);
    }
    t[14] = 0xC3;
    FlushInstructionCache(GetCurrentProcess(), t, 15);
    g_push_thunk = t;
}

}  // namespace

// The stubs' call target. The stub saved the integer registers and the flags;
// this keeps the rest of the title's register state away from the runtime,
// which may use SSE anywhere and the x87 stack for float results and library
// maths: XMM0-7 and MXCSR are always saved (the runtime then runs with the
// default MXCSR, as on the fault path), and the whole x87/MMX state is saved
// and emptied when the title has a value in ST(0). It also clears the
// direction flag the runtime's code assumes.
extern "C" __attribute__((used)) void mmio_site_dispatch_body(int idx, StubFrame* f);
extern "C" __attribute__((naked)) void mmio_site_dispatch(int, StubFrame*)
{
    asm(R"(
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    cld
    subl $0x2C0, %esp
    andl $-16, %esp
    movaps %xmm0, 0x10(%esp)
    movaps %xmm1, 0x20(%esp)
    movaps %xmm2, 0x30(%esp)
    movaps %xmm3, 0x40(%esp)
    movaps %xmm4, 0x50(%esp)
    movaps %xmm5, 0x60(%esp)
    movaps %xmm6, 0x70(%esp)
    movaps %xmm7, 0x80(%esp)
    stmxcsr 0x90(%esp)
    movl $0x1F80, 0x94(%esp)
    ldmxcsr 0x94(%esp)
    xorl %ebx, %ebx
    fxam
    fnstsw %ax
    andw $0x4500, %ax
    cmpw $0x4100, %ax
    je 1f
    fxsave 0xA0(%esp)
    fninit
    incl %ebx
1:
    movl 8(%ebp), %eax
    movl %eax, (%esp)
    movl 12(%ebp), %eax
    movl %eax, 4(%esp)
    call _mmio_site_dispatch_body
    testl %ebx, %ebx
    jz 2f
    fxrstor 0xA0(%esp)
2:
    ldmxcsr 0x90(%esp)
    movaps 0x10(%esp), %xmm0
    movaps 0x20(%esp), %xmm1
    movaps 0x30(%esp), %xmm2
    movaps 0x40(%esp), %xmm3
    movaps 0x50(%esp), %xmm4
    movaps 0x60(%esp), %xmm5
    movaps 0x70(%esp), %xmm6
    movaps 0x80(%esp), %xmm7
    leal -4(%ebp), %esp
    popl %ebx
    popl %ebp
    ret
)");
}

extern "C" void mmio_site_dispatch_body(int idx, StubFrame* f)
{
    const PatchSite* s = &g_sites[idx];
    MmioCpu c;
    c.gpr[MMIO_EAX] = f->eax;
    c.gpr[MMIO_ECX] = f->ecx;
    c.gpr[MMIO_EDX] = f->edx;
    c.gpr[MMIO_EBX] = f->ebx;
    c.gpr[MMIO_ESP] = f->esp + 4;
    c.gpr[MMIO_EBP] = f->ebp;
    c.gpr[MMIO_ESI] = f->esi;
    c.gpr[MMIO_EDI] = f->edi;
    c.eflags = f->eflags;
    c.eip = s->addr;
    c.pushed = false;
    uint8_t code[kMmioInsnBuf] = {};
    memcpy(code, s->insn, sizeof s->insn);
    uint32_t addr = mmio_operand_address(&c, code);
    const MmioRegion* r = mmio_find_region(addr);
    if (!mmio_emulate(&c, code, r ? r : &g_ram_region, addr) || c.pushed)
        fatal("mmio patch site %d: emulate failed", idx);
    f->eax = c.gpr[MMIO_EAX];
    f->ecx = c.gpr[MMIO_ECX];
    f->edx = c.gpr[MMIO_EDX];
    f->ebx = c.gpr[MMIO_EBX];
    f->ebp = c.gpr[MMIO_EBP];
    f->esi = c.gpr[MMIO_ESI];
    f->edi = c.gpr[MMIO_EDI];
    f->eflags = c.eflags;
}

void mmio_init()
{
    static bool done;
    if (done) return;
    done = true;
    InitializeCriticalSection(&g_patch_lock);
    const char* no_patch = getenv("XB_NO_MMIO_PATCH");
    g_patch_enabled = !(no_patch && *no_patch);
    g_sites = (PatchSite*)calloc(kMmioMaxSites, sizeof(PatchSite));
    g_stubs = (uint8_t*)VirtualAlloc(nullptr, kMmioMaxSites * kMmioStubSize, MEM_COMMIT | MEM_RESERVE,
                                     PAGE_EXECUTE_READWRITE);
    if (!g_sites || !g_stubs) fatal("mmio_init: cannot allocate the site table and stubs (err %lu)", GetLastError());
    make_push_thunk();
    AddVectoredExceptionHandler(1, mmio_handler);
}

void mmio_register(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque, const char* name)
{
    AcquireSRWLockExclusive(&g_register_lock);
    if (g_nregions >= kMmioMaxRegions)
        fatal("mmio_register(%s): the window table is full (%d windows)", name, kMmioMaxRegions);
    void* p = VirtualAlloc((void*)(uintptr_t)base, size, MEM_RESERVE, PAGE_NOACCESS);
    if (p != (void*)(uintptr_t)base)
        fatal("mmio_register(%s): cannot reserve %08x+%x (err %lu)", name, base, size, GetLastError());
    g_regions[g_nregions] = MmioRegion{base, size, rd, wr, opaque, name};
    __atomic_store_n(&g_nregions, g_nregions + 1, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&g_register_lock);
    logf("MMIO region %s at %08x-%08x", name, base, base + size);
}

void* mmio_commit_memory(uint32_t base, uint32_t size)
{
    void* p = nullptr;
    AcquireSRWLockExclusive(&g_register_lock);
    const MmioRegion* r = mmio_find_region(base);
    if (r && size && size <= r->size - (base - r->base) && g_nmemory < kMmioMaxRegions) {
        p = VirtualAlloc((void*)(uintptr_t)base, size, MEM_COMMIT, PAGE_READWRITE);
        if (p == (void*)(uintptr_t)base) {
            g_memory[g_nmemory] = MemoryRange{base, size};
            __atomic_store_n(&g_nmemory, g_nmemory + 1, __ATOMIC_RELEASE);
        } else {
            p = nullptr;
        }
    }
    ReleaseSRWLockExclusive(&g_register_lock);
    return p;
}

extern "C" void mmio_register_c(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque,
                                const char* name)
{
    mmio_init();
    mmio_register(base, size, rd, wr, opaque, name);
}

int mmio_site_count() { return __atomic_load_n(&g_nsites, __ATOMIC_ACQUIRE); }

void mmio_set_rewrite_hook(void (*hook)(uint32_t site)) { g_rewrite_hook = hook; }

double mmio_time_reads(uint32_t addr, int count, uint32_t* sum)
{
    LARGE_INTEGER t0, t1;
    uint32_t s = 0;
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < count; i++) s += *(volatile uint32_t*)(uintptr_t)addr;
    QueryPerformanceCounter(&t1);
    *sum = s;
    return count > 0 ? (double)(t1.QuadPart - t0.QuadPart) * 1e6 / (double)os_counter_frequency() / count : 0.0;
}

#endif
