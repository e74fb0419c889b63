// Every emulated instruction form runs natively on ordinary memory and then
// against the recording window holding the same bytes, from code outside the
// title region (always the fault path) and from the title region (rewritten
// after its first fault where eligible); registers, flags, memory and the
// device access log must agree. Rewritten register-addressed sites are then
// pointed at ordinary memory, which they must reach through the RAM window.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "mmio_test_util.h"

using namespace mt;

namespace {

// Address of an offset in the recording window. It serves both as a register value and as an
// absolute operand inside the code bytes.
constexpr uint32_t W(uint32_t off) { return kWin + off; }
// The same for ordinary memory. Equal offsets in the two areas correspond, which lets a test move
// an operand from one to the other.
constexpr uint32_t R(uint32_t off) { return kRam + off; }
// The direction flag, bit 10 of EFLAGS; when set, string instructions step downwards.
constexpr uint32_t DF = 0x400;

// One instruction and the device accesses it must cause. In the log text each item is the kind,
// the size in bytes, a colon and the hex offset in the window, in the order of access. With EBX at
// W(0x100), "add [ebx+10],ecx" reads and then writes four bytes at offset 110, giving "R4:110
// W4:110". An empty text means the device is never touched.
struct Form {
    const char* name;
    std::vector<uint8_t> code;
    const char* log;                                 // expected accesses: "R4:110 W4:110"
    std::vector<std::pair<int, uint32_t>> regs = {};  // fixed registers; default EBX = W(0x100)
    uint32_t df = 0;                                 // string forms: direction flag
};

// Many operations appear with both an 8-bit and a 32-bit displacement on purpose. The short
// encoding is often under five bytes and stays on the fault path, while the long one can be
// rewritten: "mov eax,[ebx+10]" takes 3 bytes and "mov eax,[ebx+d32]" takes 6. A new form needs
// its offsets within the first 0x1000 bytes of the window, the part that is filled and compared.
const std::vector<Form>& forms()
{
    static const std::vector<Form> f = {
        // ALU r/m, reg
        {"add [ebx+10],ecx", bytes({0x01, 0x4B, 0x10}), "R4:110 W4:110"},
        {"add [ebx+10],ah", bytes({0x00, 0x63, 0x10}), "R1:110 W1:110"},
        {"add [ebx+d32],dx", bytes({0x66, 0x01, 0x93, 0x10, 0, 0, 0}), "R2:110 W2:110"},
        {"or [ebx+d32],ecx", bytes({0x09, 0x8B, 0x20, 0, 0, 0}), "R4:120 W4:120"},
        {"or [ebx],dl", bytes({0x08, 0x13}), "R1:100 W1:100"},
        {"and [ebx+4],esi", bytes({0x21, 0x73, 0x04}), "R4:104 W4:104"},
        {"and [ebx+d32],bh", bytes({0x20, 0xBB, 0x30, 0, 0, 0}), "R1:130 W1:130"},
        {"sub [ebx+d32],eax", bytes({0x29, 0x83, 0x40, 0, 0, 0}), "R4:140 W4:140"},
        {"sub [ebx+8],cx", bytes({0x66, 0x29, 0x4B, 0x08}), "R2:108 W2:108"},
        {"sub [ebx+9],al", bytes({0x28, 0x43, 0x09}), "R1:109 W1:109"},
        {"xor [ebx+d32],edi", bytes({0x31, 0xBB, 0x44, 0, 0, 0}), "R4:144 W4:144"},
        {"xor [ebx+c],cl", bytes({0x30, 0x4B, 0x0C}), "R1:10c W1:10c"},
        {"cmp [ebx+d32],edx", bytes({0x39, 0x93, 0x48, 0, 0, 0}), "R4:148"},
        {"cmp [ebx+d],ch", bytes({0x38, 0x6B, 0x0D}), "R1:10d"},
        {"cmp [ebx+e],si", bytes({0x66, 0x39, 0x73, 0x0E}), "R2:10e"},
        // ALU reg, r/m
        {"add ecx,[ebx+d32]", bytes({0x03, 0x8B, 0x10, 0, 0, 0}), "R4:110"},
        {"add ah,[ebx+11]", bytes({0x02, 0x63, 0x11}), "R1:111"},
        {"add dx,[ebx+12]", bytes({0x66, 0x03, 0x53, 0x12}), "R2:112"},
        {"or esi,[ebx+14]", bytes({0x0B, 0x73, 0x14}), "R4:114"},
        {"or al,[ebx+d32]", bytes({0x0A, 0x83, 0x15, 0, 0, 0}), "R1:115"},
        {"and edi,[ebx+d32]", bytes({0x23, 0xBB, 0x18, 0, 0, 0}), "R4:118"},
        {"and ch,[ebx+19]", bytes({0x22, 0x6B, 0x19}), "R1:119"},
        {"sub eax,[ebx+1c]", bytes({0x2B, 0x43, 0x1C}), "R4:11c"},
        {"sub cx,[ebx+d32]", bytes({0x66, 0x2B, 0x8B, 0x1E, 0, 0, 0}), "R2:11e"},
        {"sub dl,[ebx+1f]", bytes({0x2A, 0x53, 0x1F}), "R1:11f"},
        {"xor edx,[ebx+d32]", bytes({0x33, 0x93, 0x20, 0, 0, 0}), "R4:120"},
        {"xor bh,[ebx+21] (base register)", bytes({0x32, 0x7B, 0x21}), "R1:121"},
        {"cmp ecx,[ebx+24]", bytes({0x3B, 0x4B, 0x24}), "R4:124"},
        {"cmp ah,[ebx+d32]", bytes({0x3A, 0xA3, 0x25, 0, 0, 0}), "R1:125"},
        {"cmp ax,[ebx+26]", bytes({0x66, 0x3B, 0x43, 0x26}), "R2:126"},
        // group 1
        {"add dword [ebx+10],1", bytes({0x83, 0x43, 0x10, 0x01}), "R4:110 W4:110"},
        {"add dword [ebx+d32],-1", bytes({0x83, 0x83, 0x10, 0, 0, 0, 0xFF}), "R4:110 W4:110"},
        {"add dword [ebx+d32],imm32", bytes({0x81, 0x83, 0x10, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}), "R4:110 W4:110"},
        {"add byte [ebx+10],80", bytes({0x80, 0x43, 0x10, 0x80}), "R1:110 W1:110"},
        {"add byte [ebx+d32],7f", bytes({0x80, 0x83, 0x11, 0, 0, 0, 0x7F}), "R1:111 W1:111"},
        {"add word [ebx+12],8001", bytes({0x66, 0x81, 0x43, 0x12, 0x01, 0x80}), "R2:112 W2:112"},
        {"add word [ebx+12],-1", bytes({0x66, 0x83, 0x43, 0x12, 0xFF}), "R2:112 W2:112"},
        {"or dword [ebx+14],10", bytes({0x83, 0x4B, 0x14, 0x10}), "R4:114 W4:114"},
        {"or dword [ebx+d32],80000000", bytes({0x81, 0x8B, 0x14, 0, 0, 0, 0, 0, 0, 0x80}), "R4:114 W4:114"},
        {"and byte [ebx+15],0f", bytes({0x80, 0x63, 0x15, 0x0F}), "R1:115 W1:115"},
        {"and dword [ebx+d32],f0f0f0f0", bytes({0x81, 0xA3, 0x18, 0, 0, 0, 0xF0, 0xF0, 0xF0, 0xF0}), "R4:118 W4:118"},
        {"sub dword [ebx+1c],1", bytes({0x83, 0x6B, 0x1C, 0x01}), "R4:11c W4:11c"},
        {"sub word [ebx+d32],8000", bytes({0x66, 0x81, 0xAB, 0x1E, 0, 0, 0, 0x00, 0x80}), "R2:11e W2:11e"},
        {"sub byte [ebx+d32],1", bytes({0x80, 0xAB, 0x1F, 0, 0, 0, 0x01}), "R1:11f W1:11f"},
        {"xor dword [ebx+20],-1", bytes({0x83, 0x73, 0x20, 0xFF}), "R4:120 W4:120"},
        {"xor byte [ebx+d32],aa", bytes({0x80, 0xB3, 0x21, 0, 0, 0, 0xAA}), "R1:121 W1:121"},
        {"cmp dword [ebx+24],7fffffff", bytes({0x81, 0x7B, 0x24, 0xFF, 0xFF, 0xFF, 0x7F}), "R4:124"},
        {"cmp dword [ebx+24],0", bytes({0x83, 0x7B, 0x24, 0x00}), "R4:124"},
        {"cmp byte [ebx+25],80", bytes({0x80, 0x7B, 0x25, 0x80}), "R1:125"},
        {"cmp word [ebx+d32],1", bytes({0x66, 0x83, 0xBB, 0x26, 0, 0, 0, 0x01}), "R2:126"},
        {"cmp byte [abs],1", bytes({0x80, 0x3D, W(0x128), 0x01}), "R1:128"},
        // TEST
        {"test [ebx+10],ecx", bytes({0x85, 0x4B, 0x10}), "R4:110"},
        {"test [ebx+d32],ah", bytes({0x84, 0xA3, 0x11, 0, 0, 0}), "R1:111"},
        {"test [ebx+12],dx", bytes({0x66, 0x85, 0x53, 0x12}), "R2:112"},
        {"test dword [ebx+10],80000000", bytes({0xF7, 0x43, 0x10, 0, 0, 0, 0x80}), "R4:110"},
        {"test byte [ebx+11],81", bytes({0xF6, 0x43, 0x11, 0x81}), "R1:111"},
        {"test word [ebx+d32],00ff", bytes({0x66, 0xF7, 0x83, 0x12, 0, 0, 0, 0xFF, 0x00}), "R2:112"},
        // MOV
        {"mov [ebx+10],ecx", bytes({0x89, 0x4B, 0x10}), "W4:110"},
        {"mov [ebx+d32],ecx", bytes({0x89, 0x8B, 0x10, 0, 0, 0}), "W4:110"},
        {"mov [ebx+11],ah", bytes({0x88, 0x63, 0x11}), "W1:111"},
        {"mov [ebx+d32],dx", bytes({0x66, 0x89, 0x93, 0x12, 0, 0, 0}), "W2:112"},
        {"mov eax,[ebx+10]", bytes({0x8B, 0x43, 0x10}), "R4:110"},
        {"mov eax,[ebx+d32]", bytes({0x8B, 0x83, 0x10, 0, 0, 0}), "R4:110"},
        {"mov ebx,[ebx+d32] (base register)", bytes({0x8B, 0x9B, 0x10, 0, 0, 0}), "R4:110"},
        {"mov bh,[ebx+11]", bytes({0x8A, 0x7B, 0x11}), "R1:111"},
        {"mov ax,[ebx+d32]", bytes({0x66, 0x8B, 0x83, 0x12, 0, 0, 0}), "R2:112"},
        {"mov cl,[ebx+d32]", bytes({0x8A, 0x8B, 0x13, 0, 0, 0}), "R1:113"},
        {"mov eax,[moffs]", bytes({0xA1, W(0x110)}), "R4:110"},
        {"mov ax,[moffs]", bytes({0x66, 0xA1, W(0x112)}), "R2:112"},
        {"mov al,[moffs]", bytes({0xA0, W(0x111)}), "R1:111"},
        {"mov [moffs],eax", bytes({0xA3, W(0x110)}), "W4:110"},
        {"mov [moffs],ax", bytes({0x66, 0xA3, W(0x112)}), "W2:112"},
        {"mov [moffs],al", bytes({0xA2, W(0x113)}), "W1:113"},
        {"mov dword [ebx+10],imm32", bytes({0xC7, 0x43, 0x10, 0x78, 0x56, 0x34, 0x12}), "W4:110"},
        {"mov byte [ebx+11],ab", bytes({0xC6, 0x43, 0x11, 0xAB}), "W1:111"},
        {"mov word [ebx+12],abcd", bytes({0x66, 0xC7, 0x43, 0x12, 0xCD, 0xAB}), "W2:112"},
        {"mov dword [abs],imm32", bytes({0xC7, 0x05, W(0x114), 0xEF, 0xBE, 0xAD, 0xDE}), "W4:114"},
        {"mov byte [ebx+d32],5a", bytes({0xC6, 0x83, 0x15, 0, 0, 0, 0x5A}), "W1:115"},
        // MOVZX / MOVSX
        {"movzx eax,byte [ebx+10]", bytes({0x0F, 0xB6, 0x43, 0x10}), "R1:110"},
        {"movzx ecx,byte [ebx+d32]", bytes({0x0F, 0xB6, 0x8B, 0x11, 0, 0, 0}), "R1:111"},
        {"movzx dx,byte [ebx+12]", bytes({0x66, 0x0F, 0xB6, 0x53, 0x12}), "R1:112"},
        {"movzx esi,word [ebx+12]", bytes({0x0F, 0xB7, 0x73, 0x12}), "R2:112"},
        {"movzx edi,word [ebx+d32]", bytes({0x0F, 0xB7, 0xBB, 0x14, 0, 0, 0}), "R2:114"},
        {"movsx eax,byte [ebx+10]", bytes({0x0F, 0xBE, 0x43, 0x10}), "R1:110"},
        {"movsx ebp,byte [ebx+d32]", bytes({0x0F, 0xBE, 0xAB, 0x11, 0, 0, 0}), "R1:111"},
        {"movsx cx,byte [ebx+12]", bytes({0x66, 0x0F, 0xBE, 0x4B, 0x12}), "R1:112"},
        {"movsx edx,word [ebx+12]", bytes({0x0F, 0xBF, 0x53, 0x12}), "R2:112"},
        {"movsx eax,word [ebx+d32]", bytes({0x0F, 0xBF, 0x83, 0x14, 0, 0, 0}), "R2:114"},
        {"movsx ax,word [ebx+14]", bytes({0x66, 0x0F, 0xBF, 0x43, 0x14}), "R2:114"},
        // PUSH r/m32
        {"push dword [ebx+10]", bytes({0xFF, 0x73, 0x10}), "R4:110"},
        {"push dword [ebx+d32]", bytes({0xFF, 0xB3, 0x10, 0, 0, 0}), "R4:110"},
        // addressing forms
        {"mov eax,[esi+ecx*4+10]", bytes({0x8B, 0x44, 0x8E, 0x10}), "R4:118", {{MMIO_ESI, W(0x100)}, {MMIO_ECX, 2}}},
        {"mov eax,[esi+ecx*4+d32]", bytes({0x8B, 0x84, 0x8E, 0x10, 0, 0, 0}), "R4:118",
         {{MMIO_ESI, W(0x100)}, {MMIO_ECX, 2}}},
        {"mov [ecx*4+abs],eax", bytes({0x89, 0x04, 0x8D, W(0x140)}), "W4:148", {{MMIO_ECX, 2}}},
        {"mov eax,[ebp+10]", bytes({0x8B, 0x45, 0x10}), "R4:110", {{MMIO_EBP, W(0x100)}}},
        {"mov eax,[ebp+d32]", bytes({0x8B, 0x85, 0x10, 0, 0, 0}), "R4:110", {{MMIO_EBP, W(0x100)}}},
        {"mov edx,[edi+ebx]", bytes({0x8B, 0x14, 0x1F}), "R4:130", {{MMIO_EDI, W(0x100)}, {MMIO_EBX, 0x30}}},
        {"mov edx,[edi+ebx+d32]", bytes({0x8B, 0x94, 0x1F, 0x00, 0x01, 0, 0}), "R4:130",
         {{MMIO_EDI, W(0)}, {MMIO_EBX, 0x30}}},
        {"mov ecx,[sib abs, no index]", bytes({0x8B, 0x0C, 0x65, W(0x150)}), "R4:150"},
        {"mov eax,[ebx+10] via sib", bytes({0x8B, 0x44, 0x23, 0x10}), "R4:110"},
        {"mov eax,[ebx+d32] via sib, scaled no index", bytes({0x8B, 0x84, 0xA3, 0x10, 0, 0, 0}), "R4:110"},
        {"mov eax,[ebx+d8] via sib, negative disp", bytes({0x8B, 0x44, 0x23, 0xF0}), "R4:f0"},
        {"ds: mov eax,[ebx+d32]", bytes({0x3E, 0x8B, 0x83, 0x10, 0, 0, 0}), "R4:110"},
        {"es: mov [ebx+12],cx", bytes({0x26, 0x66, 0x89, 0x4B, 0x12}), "W2:112"},
        {"cs: mov eax,[ebx+10]", bytes({0x2E, 0x8B, 0x43, 0x10}), "R4:110"},
        {"ss: mov eax,[ebp+10]", bytes({0x36, 0x8B, 0x45, 0x10}), "R4:110", {{MMIO_EBP, W(0x100)}}},
        {"66 66 mov ax,[ebx+d32]", bytes({0x66, 0x66, 0x8B, 0x83, 0x12, 0, 0, 0}), "R2:112"},
        // string forms
        {"movsd window to RAM", bytes({0xA5}), "R4:100", {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}}},
        {"movsd window to RAM, down", bytes({0xA5}), "R4:100", {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}}, DF},
        {"rep movsd window to RAM", bytes({0xF3, 0xA5}), "R4:100 R4:104 R4:108",
         {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}, {MMIO_ECX, 3}}},
        {"rep movsd window to RAM, down", bytes({0xF3, 0xA5}), "R4:100 R4:fc R4:f8",
         {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}, {MMIO_ECX, 3}}, DF},
        {"rep stosb, ecx 0", bytes({0xF3, 0xAA}), "", {{MMIO_EDI, W(0x100)}, {MMIO_ECX, 0}}},
        {"rep stosd to window", bytes({0xF3, 0xAB}), "W4:100 W4:104", {{MMIO_EDI, W(0x100)}, {MMIO_ECX, 2}}},
        {"stosw to window", bytes({0x66, 0xAB}), "W2:100", {{MMIO_EDI, W(0x100)}}},
        {"lodsb", bytes({0xAC}), "R1:100", {{MMIO_ESI, W(0x100)}}},
        {"lodsw", bytes({0x66, 0xAD}), "R2:100", {{MMIO_ESI, W(0x100)}}},
        {"lodsd, down", bytes({0xAD}), "R4:100", {{MMIO_ESI, W(0x100)}}, DF},
        {"rep movsw (f3 66)", bytes({0xF3, 0x66, 0xA5}), "R2:100 R2:102",
         {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}, {MMIO_ECX, 2}}},
        {"rep movsw (66 f3)", bytes({0x66, 0xF3, 0xA5}), "R2:100 R2:102",
         {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}, {MMIO_ECX, 2}}},
        {"rep movsb RAM to window", bytes({0xF3, 0xA4}), "W1:100 W1:101 W1:102",
         {{MMIO_ESI, R(0x100)}, {MMIO_EDI, W(0x100)}, {MMIO_ECX, 3}}},
        {"movsd window to window", bytes({0xA5}), "R4:100 W4:200", {{MMIO_ESI, W(0x100)}, {MMIO_EDI, W(0x200)}}},
        {"repne movsb window to RAM", bytes({0xF2, 0xA4}), "R1:100 R1:101",
         {{MMIO_ESI, W(0x100)}, {MMIO_EDI, R(0x100)}, {MMIO_ECX, 2}}},
    };
    return f;
}

std::vector<Access> parse_log(const char* s)
{
    // For "R4:fc" the kind is character 0, the size digit is character 1 and the hex offset starts
    // at character 3. The value is left at 0 because check_log works it out from memory. An empty
    // text gives an empty list.
    std::vector<Access> out;
    std::istringstream in(s);
    std::string tok;
    while (in >> tok) out.push_back({tok[0], (uint32_t)strtoul(tok.c_str() + 3, nullptr, 16), (unsigned)(tok[1] - '0'), 0});
    return out;
}

bool is_string(const std::vector<uint8_t>& c)
{
    // Operand-size and repeat prefixes may come in either order, as in F3 66 A5 and 66 F3 A5, so
    // all of them are skipped before the opcode is read. The code must hold an opcode after its
    // prefixes.
    size_t i = 0;
    while (i < c.size() && (c[i] == 0x66 || c[i] == 0xF2 || c[i] == 0xF3)) i++;
    uint8_t op = c[i];
    return op == 0xA4 || op == 0xA5 || op == 0xAA || op == 0xAB || op == 0xAC || op == 0xAD;
}

// Sites the trap rewrites: 5 to 16 bytes, not an FF form, not a string form.
bool eligible(const std::vector<uint8_t>& c)
{
    // Skip segment and operand-size prefixes so that the FF test sees the opcode. "66 66 mov
    // ax,[ebx+d32]" is 8 bytes with opcode 8B and qualifies; "push dword [ebx+d32]" is 6 bytes but
    // starts with FF and does not. Five bytes is the least that holds the E9 jump with its 32-bit
    // distance.
    size_t i = 0;
    while (c[i] == 0x26 || c[i] == 0x2E || c[i] == 0x36 || c[i] == 0x3E || c[i] == 0x66) i++;
    return c.size() >= 5 && c.size() <= 16 && c[i] != 0xFF && !is_string(c);
}

bool has_absolute_address(const Form& f)
{
    // Try every run of four bytes as a little-endian address. Writing the bound as k + 4 keeps it
    // from wrapping for codes shorter than four bytes.
    for (size_t k = 0; k + 4 <= f.code.size(); k++) {
        uint32_t v;
        memcpy(&v, &f.code[k], 4);
        // The subtraction is unsigned, so an address below the window wraps to a huge number and
        // fails the same single comparison.
        if (v - kWin < 0x1000) return true;
    }
    return false;
}

// The patterns repeat per byte so that 8, 16 and 32-bit operands all meet the edge cases.
// 0x7F7F7F7F plus 0x01010101 gives 0x80808080, a signed overflow at each of those widths.
const uint32_t kValues[] = {0x00000000, 0x01010101, 0x7F7F7F7F, 0x80808080, 0xFFFFFFFF, 0x12345678, 0xFEDCBA98};
// Bit 1 and the interrupt flag (0x202) are in all four sets. The second adds all six arithmetic
// flags (0x8D5), the third the direction, overflow and carry flags, and the fourth the ID flag
// with zero and parity. Flags that an instruction must leave alone are thus tried both set and
// clear.
const uint32_t kFlagSets[] = {0x202, 0x202 | 0x8D5, 0x202 | DF | 0x801, 0x202 | 0x200000 | 0x44};

// Everything an instruction could change, copied out of the shared block and the two memories so
// that a later run cannot overwrite it.
struct Outcome {
    uint32_t regs[8];
    uint32_t flags;
    uint32_t top;
    uint32_t xmm[8][4];
    uint32_t mxcsr;
    double x87[2];
    std::vector<uint8_t> win, ram;
};

// m goes into memory at the first access and r fills the registers that the form does not fix.
struct Case {
    uint32_t m, r, flags;
    bool x87;  // run with two x87 values live
};

// Seven memory values times seven register values give 49 cases per form. The order is fixed,
// because the native results are later matched to the trapped runs by index.
std::vector<Case> cases(const Form& f)
{
    std::vector<Case> out;
    int n = 0;
    for (uint32_t m : kValues)
        for (uint32_t r : kValues) {
            // The flag set changes with each case and the x87 state with every fourth. Cases 0 to
            // 3 run without x87 values and 4 to 7 with them, so eight cases in a row cover every
            // pairing.
            uint32_t fl = kFlagSets[n % 4];
            // String forms take their direction from the form alone, since the expected offsets
            // depend on it: "rep movsd" reads 100, 104, 108 going up but 100, fc, f8 going down.
            if (is_string(f.code)) fl = (fl & ~DF) | f.df;
            out.push_back({m, r, fl, (n / 4) % 2 == 1});
            n++;
        }
    return out;
}

// Background bytes of both memories, with the case's value at the first access.
void fill(uint8_t* win, uint8_t* ram, const Form& f, const Case& k)
{
    // An odd multiplier takes each run of 256 bytes through all 256 values, so an access that is
    // off by a byte or has the wrong width picks up different data. The two memories use different
    // patterns to tell them apart.
    for (uint32_t i = 0; i < 0x1000; i++) win[i] = (uint8_t)(i * 0x9D + 0x3B);
    for (uint32_t i = 0; i < kRamSize; i++) ram[i] = (uint8_t)(i * 0x5B + 0x11);
    auto log = parse_log(f.log);
    // All four bytes are written even when the access is narrower. A form without accesses keeps
    // the plain background.
    if (!log.empty()) memcpy(win + log[0].off, &k.m, 4);
}

void load(const Form& f, const Case& k, bool to_ram)
{
    // Every slot gets the case's register value first, and the form's fixed registers then replace
    // some of them. The order matters, because an address register overwritten by r would point
    // anywhere.
    for (int i = 0; i < 8; i++) g_blk.in[i] = k.r;
    // With no fixed registers, EBX points at W(0x100). When to_ram is set, a window address moves
    // to the same offset in RAM, so W(0x100) becomes R(0x100), while an index such as 2 is outside
    // the window range and stays as it is.
    for (auto& [reg, v] : f.regs.empty() ? std::vector<std::pair<int, uint32_t>>{{MMIO_EBX, W(0x100)}} : f.regs)
        g_blk.in[reg] = (to_ram && v - kWin < kWinSize) ? v - kWin + kRam : v;
    g_blk.in_flags = k.flags;
    // The multiplier runs from 1 to 32, which gives each of the 32 words its own value, so swapped
    // registers or lanes show up as well as lost ones.
    for (int r = 0; r < 8; r++)
        for (int w = 0; w < 4; w++) g_blk.xmm_in[r][w] = k.r ^ (0x01010101u * (4 * r + w + 1));
    // Flush-to-zero, denormals-are-zero and round-up: not the runtime's MXCSR.
    g_blk.mxcsr_in = 0x1F80 | 0x8000 | 0x0040 | 0x4000;
    g_blk.use_x87 = k.x87;
    // Both numbers are exact as doubles, so compare can test them for equality after they have
    // been through the x87 stack.
    g_blk.x87_in[0] = 1.25;
    g_blk.x87_in[1] = -3.5e10;
}

// The caller names the window's bytes because they live in different places: at the window address
// itself for a native run, and in g_win_mem when the window is trapped. RAM is at the same address
// in both.
Outcome capture(const uint8_t* win)
{
    Outcome o;
    memcpy(o.regs, g_blk.out, sizeof o.regs);
    // Kept as the change from the value before the instruction, so that results do not depend on
    // where the stack happened to be.
    o.regs[MMIO_ESP] = g_blk.out[MMIO_ESP] - g_blk.esp_before;
    o.flags = g_blk.out_flags;
    o.top = g_blk.out_top;
    memcpy(o.xmm, g_blk.xmm_out, sizeof o.xmm);
    o.mxcsr = g_blk.mxcsr_out;
    memcpy(o.x87, g_blk.x87_out, sizeof o.x87);
    o.win.assign(win, win + 0x1000);
    o.ram.assign((uint8_t*)(uintptr_t)kRam, (uint8_t*)(uintptr_t)kRam + kRamSize);
    return o;
}

// In the order of the processor's register numbers, which is also the order of the saved register
// array.
const char* kRegNames[8] = {"eax", "ecx", "edx", "ebx", "esp delta", "ebp", "esi", "edi"};

// The checks do not stop at the first difference, so one bad case reports everything that differs.
// Must run before the next load, because it reads use_x87 from the shared block.
void compare(const Form& f, const Outcome& want, const Outcome& got)
{
    for (int i = 0; i < 8; i++) EXPECT_EQ(got.regs[i], want.regs[i]) << kRegNames[i];
    // The flags are compared in two groups so that a failure tells a wrong arithmetic result from
    // a flag that should have been left alone.
    EXPECT_EQ(got.flags & kMmioArithFlags, want.flags & kMmioArithFlags) << "arithmetic flags";
    EXPECT_EQ(got.flags & ~kMmioArithFlags, want.flags & ~kMmioArithFlags) << "untouched flags";
    // Only the push forms start with FF. For the others the top of the stack is no result of the
    // instruction.
    if (f.code[0] == 0xFF) {
        EXPECT_EQ(got.top, want.top) << "pushed value";
    }
    EXPECT_TRUE(memcmp(got.xmm, want.xmm, sizeof got.xmm) == 0) << "XMM registers";
    EXPECT_EQ(got.mxcsr, want.mxcsr) << "MXCSR";
    if (g_blk.use_x87) {
        EXPECT_EQ(got.x87[0], want.x87[0]) << "x87 ST(0)";
        EXPECT_EQ(got.x87[1], want.x87[1]) << "x87 ST(1)";
    }
    // Compiled code expects the direction flag to be clear, but some cases set it before the
    // instruction, so the trap has to clear it before calling the device and still give it back
    // unchanged.
    EXPECT_FALSE(g_handler_saw_df) << "device handler ran with the direction flag set";
    EXPECT_TRUE(got.win == want.win) << "window contents";
    EXPECT_TRUE(got.ram == want.ram) << "RAM contents";
}

void check_log(const Form& f, const uint8_t* initial, const Outcome& native)
{
    auto want = parse_log(f.log);
    // Fatal, because the loop below indexes the recorded log by the expected count.
    ASSERT_EQ(g_win_log.size(), want.size()) << "access count";
    for (size_t i = 0; i < want.size(); i++) {
        const Access& a = g_win_log[i];
        SCOPED_TRACE(testing::Message() << "access " << i);
        EXPECT_EQ(a.kind, want[i].kind);
        EXPECT_EQ(a.off, want[i].off);
        EXPECT_EQ(a.size, want[i].size);
        uint32_t v = 0;
        // A read must have seen the bytes from before the instruction, and a write must have
        // stored what the native run left in the window. This works because no form reads a place
        // after writing it or writes it twice. Only the access's own bytes are copied into the
        // zeroed v, so a one-byte access compares as 0 to 255.
        memcpy(&v, (a.kind == 'R' ? initial : native.win.data()) + want[i].off, want[i].size);
        EXPECT_EQ(a.value, v) << "value";
    }
}

// Switches the first page of the window between ordinary memory, where the processor runs the
// instruction itself, and no access, where each attempt faults into the trap.
void protect_window(DWORD prot)
{
    DWORD old;
    ASSERT_TRUE(VirtualProtect((void*)(uintptr_t)kWin, 0x1000, prot, &old));
}

TEST(MmioForms, NativeAndTrappedAgree)
{
    setup();
    uint8_t* native_win = (uint8_t*)(uintptr_t)kWin;
    uint8_t* ram = (uint8_t*)(uintptr_t)kRam;
    std::vector<uint8_t> initial(0x1000);
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.name);
        // Receives the position of the tested instruction inside the generated routine, needed
        // later to look for the rewrite.
        size_t off;
        auto code = routine(f.code, &off);
        // The same bytes go to two places. This copy is never rewritten, so it gives the native
        // results and the pure fault path, and later serves as the reference on RAM.
        uint8_t* outside = place(outside_alloc(code.size()), code);
        uint8_t* title = place(title_alloc(code.size()), code);
        const bool rewrite = eligible(f.code) && patch_enabled();
        const bool accesses = f.log[0] != 0;
        auto ks = cases(f);

        std::vector<Outcome> native;
        // All native results are taken before the window is closed, because they need it as plain
        // memory.
        protect_window(PAGE_READWRITE);
        for (const Case& k : ks) {
            fill(native_win, ram, f, k);
            load(f, k, false);
            run(outside);
            native.push_back(capture(native_win));
        }
        protect_window(PAGE_NOACCESS);

        for (int pass = 0; pass < 2; pass++) {
            const uint8_t* at = pass == 0 ? outside : title;
            SCOPED_TRACE(pass == 0 ? "fault path (outside the title region)" : "title region");
            for (size_t i = 0; i < ks.size(); i++) {
                SCOPED_TRACE(testing::Message() << std::hex << "m=" << ks[i].m << " r=" << ks[i].r
                                                << " flags=" << ks[i].flags);
                // The window address can no longer be written directly, so the device's bytes are
                // set through g_win_mem.
                fill(g_win_mem, ram, f, ks[i]);
                // Read values are checked against this copy, since the instruction may change the
                // original.
                memcpy(initial.data(), g_win_mem, 0x1000);
                load(f, ks[i], false);
                g_win_log.clear();
                // The fault counter keeps running across cases, so the test works with the
                // difference.
                LONG faults = g_win_faults;
                run(at);
                Outcome got = capture(g_win_mem);
                compare(f, native[i], got);
                check_log(f, initial.data(), native[i]);
                // The first run in the title region still faults, and that fault rewrites the
                // site. From the second case on an eligible site goes through its stub without
                // faulting.
                bool via_stub = pass == 1 && rewrite && i > 0;
                // At most one fault per run, however many accesses there are: the trap finishes
                // the whole instruction, so a "rep movsd" with three reads still counts 1. A
                // repeat with ECX 0 touches nothing and counts 0.
                EXPECT_EQ(g_win_faults - faults, accesses && !via_stub ? 1 : 0) << "faults";
                if (pass == 1 && i == 0) {
                    // E9 is the opcode of a near jump. No tested form begins with it, so finding
                    // it here proves the rewrite, and its absence proves that the site was left
                    // alone.
                    EXPECT_EQ(title[off] == 0xE9, rewrite) << "site rewritten";
                }
                // One failing case is enough; going on would repeat it for many values and forms.
                if (::testing::Test::HasFailure()) return;
            }
        }
        // Only the site itself ever changes, and only when it is rewritten.
        EXPECT_TRUE(memcmp(title, code.data(), off) == 0);
        // A rewrite may change the whole instruction, even the bytes beyond the five of the jump,
        // so comparison resumes after it. Without a rewrite the tail starts at the site and covers
        // it too.
        size_t tail = off + (rewrite ? f.code.size() : 0);
        EXPECT_TRUE(memcmp(title + tail, code.data() + tail, code.size() - tail) == 0) << "code untouched";

        // A rewritten site whose operand now lies in ordinary memory.
        if (rewrite && !has_absolute_address(f)) {
            // Only the registers can move the operand, which is why forms with an address in their
            // code are left out. The stub must now reach plain memory with the same results as the
            // processor and without calling the device.
            SCOPED_TRACE("rewritten site on RAM");
            for (const Case& k : ks) {
                fill(g_win_mem, ram, f, k);
                // Copy the window's bytes to the start of RAM, so the operand finds the case's
                // value at the same offset as before.
                memcpy(ram, g_win_mem, 0x1000);
                load(f, k, true);
                run(outside);  // native reference on RAM
                Outcome want = capture(g_win_mem);
                // Set everything up again, because the reference run may have changed RAM and has
                // overwritten the register block.
                fill(g_win_mem, ram, f, k);
                memcpy(ram, g_win_mem, 0x1000);
                load(f, k, true);
                g_win_log.clear();
                LONG faults = g_win_faults;
                run(title);
                Outcome got = capture(g_win_mem);
                compare(f, want, got);
                EXPECT_TRUE(g_win_log.empty()) << "no window access";
                EXPECT_EQ(g_win_faults, faults) << "no fault";
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Memory a device committed inside its own window is plain memory for every
// path: a rewritten site and the string forms reach it as memory, never the
// device's handlers.
TEST(MmioForms, MemoryCommittedInsideAWindowIsNoRegister)
{
    setup();
    constexpr uint32_t kMem = kWin + 0x8000;
    // The memory stays committed for the life of the process, so a repeated run of the test must
    // not commit it again.
    static bool committed;
    if (!committed) commit_window_memory(kMem, 0x1000);
    committed = true;
    uint32_t* mem = (uint32_t*)(uintptr_t)kMem;
    mem[0] = 0x600DF00D;
    // Puts 0x11111111 in the register at 100 and 0x22222222 in the one at 104. The second is
    // replaced by a store before it is read.
    memcpy(g_win_mem + 0x100, "\x11\x11\x11\x11\x22\x22\x22\x22", 8);
    g_win_log.clear();

    size_t off;
    // The zero displacement is encoded in 32 bits to make the instruction six bytes long, enough
    // for the site to be rewritten.
    auto load = call2(bytes({0x8B, 0x83, 0, 0, 0, 0}), &off);  // mov eax,[ebx+0]
    Call2 rd = (Call2)(uintptr_t)place(title_alloc(load.size()), load);
    auto store = call2(bytes({0x89, 0x8B, 0, 0, 0, 0}), &off);  // mov [ebx+0],ecx
    Call2 wr = (Call2)(uintptr_t)place(title_alloc(store.size()), store);
    // The order matters: the first call of each routine uses a register address, so the site has
    // been through the trap before it is pointed at memory.
    EXPECT_EQ(rd(W(0x100), 0), 0x11111111u) << "a register: the site is rewritten here";
    wr(W(0x104), 0x33333333);
    EXPECT_EQ(rd(kMem, 0), 0x600DF00Du);
    wr(kMem + 4, 0x44444444);
    EXPECT_EQ(mem[1], 0x44444444u);
    // rep movsd from the registers into the memory, then lodsd from the memory.
    // push esi; push edi; mov esi,ebx; mov edi,ecx; mov ecx,2; rep movsd; lea esi,[edi-4]; lodsd; pop edi; pop esi
    auto copy = call2(bytes({0x56, 0x57, 0x89, 0xDE, 0x89, 0xCF, 0xB9, 2, 0, 0, 0, 0xF3, 0xA5, 0x8D, 0x77, 0xFC, 0xAD,
                             0x5F, 0x5E}),
                      &off);
    // The first argument arrives in EBX and the second in ECX. Copying two dwords to kMem + 8
    // leaves EDI at kMem + 16, so ESI becomes kMem + 12 and lodsd loads the second copied dword.
    Call2 cp = (Call2)(uintptr_t)place(title_alloc(copy.size()), copy);
    EXPECT_EQ(cp(W(0x100), kMem + 8), 0x33333333u) << "lodsd read the memory after the copy";
    EXPECT_EQ(mem[2], 0x11111111u);
    EXPECT_EQ(mem[3], 0x33333333u);
    std::ostringstream log;
    for (const Access& a : g_win_log) log << a.kind << std::hex << a.off << " ";
    // The entries are the single load, the single store and the two reads of the copy. The
    // accesses to kMem, the copy's writes and the lodsd leave no trace.
    EXPECT_EQ(log.str(), "R100 W104 R100 R104 ") << "only the registers";
}

// The start-up benchmark's loop is runtime code: every read takes the fault path.
TEST(MmioBench, TimedReadsAllGoThroughTheTrap)
{
    setup();
    // One hundred reads of 3 must add up to 300, so a lost or doubled read shows in the sum as
    // well as in the fault count and the log.
    const uint32_t v = 3;
    memcpy(g_win_mem + 0x10, &v, 4);
    g_win_log.clear();
    LONG faults = g_win_faults;
    uint32_t sum = 0;
    double us = mmio_time_reads(kWin + 0x10, 100, &sum);
    EXPECT_GT(us, 0.0);
    EXPECT_EQ(sum, 300u);
    EXPECT_EQ(g_win_faults - faults, 100);
    ASSERT_EQ(g_win_log.size(), 100u);
    // The last entry stands for the loop's steady state: still the same register, read at full
    // width.
    EXPECT_EQ(g_win_log[99].off, 0x10u);
    EXPECT_EQ(g_win_log[99].size, 4u);
}

}  // namespace
