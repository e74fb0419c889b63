// The export table: its rows, the data exports and the logging defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "ktest.h"

namespace {

// The ordinals the table must serve, by kind.
const uint16_t kImplemented[] = {
    1,   2,   3,   4,   8,   15,  17,  23,  24,  37,  44,  46,  47,  49,  65,  67,  69,  95,  97,  98,  99,
    100, 107, 109, 113, 119, 126, 127, 128, 129, 137, 139, 142, 145, 149, 150, 151, 153, 158, 159, 160, 161,
    165, 166, 167, 168, 169, 170, 171, 172, 173, 175, 176, 178, 179, 180, 181, 182, 184, 187, 189, 190, 195,
    196, 197, 198, 199, 200, 202, 203, 207, 210, 211, 215, 217, 218, 219, 225, 226, 228, 233, 234, 236, 246,
    247, 250, 252, 253, 255, 258, 277, 291, 294, 327, 328, 335, 336, 337, 338, 339, 340, 358, 360};
// Exports whose address is that of a variable, not of a routine. The value test below reads all of
// them but 156, which is checked only for having a row and a non-null address.
const uint16_t kData[] = {156, 40, 356, 322, 324, 326, 41, 42, 16, 71, 164, 323, 325, 354, 353, 355, 357};

// One expected logging default. The name must match both the table row and the logged text.
struct DefaultCase {
    uint16_t ordinal;
    const char* name;
    CallForm form;
    // Sets how many 32-bit arguments the probe passes and how many the log line must show.
    int nargs;
    // Compared with the low 32 bits of what the call returns.
    uint32_t result;
};
// The exports that stay logging defaults, and the defaults behind the host routines.
const DefaultCase kDefaults[] = {
    {62, "IoBuildSynchronousFsdRequest", FORM_STD, 7, 0},
    {74, "IoInvalidDeviceRequest", FORM_STD, 2, 0xC0000002},
    {81, "IoStartNextPacket", FORM_STD, 1, 0},
    {83, "IoStartPacket", FORM_STD, 3, 0},
    {84, "IoSynchronousDeviceIoControlRequest", FORM_STD, 8, 0xC0000002},
    {85, "IoSynchronousFsdRequest", FORM_STD, 5, 0xC0000002},
    {86, "IofCallDriver", FORM_FAST, 2, 0xC0000002},
    {87, "IofCompleteRequest", FORM_FAST, 2, 0},
    {344, "XcVerifyPKCS1Signature", FORM_STD, 3, 0},
    {345, "XcModExp", FORM_STD, 5, 0},
    {346, "XcDESKeyParity", FORM_STD, 2, 0},
    {347, "XcKeyTable", FORM_STD, 3, 0},
    {349, "XcBlockCryptCBC", FORM_STD, 7, 0},
    {359, "IoMarkIrpMustComplete", FORM_STD, 1, 0},
    {260, "RtlAnsiStringToUnicodeString", FORM_STD, 3, 0xC0000002},
    {269, "RtlCompareMemoryUlong", FORM_STD, 3, 0},
    {270, "RtlCompareString", FORM_STD, 3, 0},
    {279, "RtlEqualString", FORM_STD, 3, 0},
    {289, "RtlInitAnsiString", FORM_STD, 2, 0},
    {301, "RtlNtStatusToDosError", FORM_STD, 1, 0},
    {302, "RtlRaiseException", FORM_STD, 1, 0},
    {304, "RtlTimeFieldsToTime", FORM_STD, 2, 0},
    {305, "RtlTimeToTimeFields", FORM_STD, 2, 0},
    {308, "RtlUnicodeStringToAnsiString", FORM_STD, 3, 0xC0000002},
    {312, "RtlUnwind", FORM_STD, 4, 0},
};

// Walks the table to its null name, collecting ordinals and names, then compares the ordinals with
// the union of the three lists above. Adding or removing an export means changing a list and the
// totals here together.
TEST(KernelTable, RowsAreTheExportSetOnceEachAndEndWithTheTerminator)
{
    std::set<uint16_t> seen;
    std::set<std::string> names;
    int rows = 0;
    const KernelExport* e = g_kernel_exports;
    for (; e->name; e++, rows++) {
        // insert() reports false in second when the value was already present, which is how a
        // repeated row shows up.
        EXPECT_TRUE(seen.insert(e->ordinal).second) << "ordinal twice: " << e->ordinal;
        EXPECT_TRUE(names.insert(e->name).second) << "name twice: " << e->name;
        EXPECT_NE(e->addr, nullptr) << e->name;
    }
    // The loop leaves e on the terminator row, whose other fields must be zero as well.
    EXPECT_EQ(e->ordinal, 0);
    EXPECT_EQ(e->addr, nullptr);
    EXPECT_EQ(rows, 145);
    EXPECT_EQ(g_kernel_export_count, 145);

    // The lists hold 103, 17 and 25 ordinals, which add up to 145. An ordinal entered in two lists
    // would collapse in the set and make the size check fail.
    std::set<uint16_t> want(std::begin(kImplemented), std::end(kImplemented));
    want.insert(std::begin(kData), std::end(kData));
    for (auto& d : kDefaults) want.insert(d.ordinal);
    EXPECT_EQ(std::size(kImplemented), 103u);
    EXPECT_EQ(want.size(), 145u);
    EXPECT_EQ(seen, want);
    for (auto& d : kDefaults) {
        const KernelExport* row = find_export(d.ordinal);
        // Stops the test when a row is absent, because the next line dereferences it.
        ASSERT_NE(row, nullptr) << d.name;
        EXPECT_STREQ(row->name, d.name);
    }
}

// Counts the table rows for which misc_ntdll_forward() finds a host routine, and separately the
// entries of the null-terminated name list; both must come to eleven.
TEST(KernelTable, HostRoutinesServeExactlyTheElevenRtlExports)
{
    int host = 0;
    for (const KernelExport* e = g_kernel_exports; e->name; e++) {
        void* fwd = misc_ntdll_forward(e->name);
        if (fwd) host++;
    }
    EXPECT_EQ(host, 11);
    EXPECT_NE(misc_ntdll_forward("RtlInitAnsiString"), nullptr);
    // The host's ntdll exports these two names as well, so a null answer shows that forwarding is
    // limited to chosen names and is not a plain lookup.
    EXPECT_EQ(misc_ntdll_forward("NtClose"), nullptr);
    EXPECT_EQ(misc_ntdll_forward("RtlEnterCriticalSection"), nullptr);
    int listed = 0;
    for (const char* const* n = g_kernel_host_names; *n; n++) listed++;
    EXPECT_EQ(listed, 11);
}

TEST(KernelTable, DataExportsHoldTheirValues)
{
    // Runs before any value is read, so the checks see the exports as initialization leaves them.
    misc_init();
    // Dereferences the lookup result directly, so each ordinal passed in must have a row.
    auto var = [](uint16_t ord) { return find_export(ord)->addr; };
    // Read as four consecutive 16-bit words, unlike the 32-bit values that follow.
    const uint16_t* ver = (const uint16_t*)var(324);
    EXPECT_EQ(ver[0], 1);
    EXPECT_EQ(ver[1], 0);
    EXPECT_EQ(ver[2], 5838);
    EXPECT_EQ(ver[3], 1);
    EXPECT_EQ(*(uint32_t*)var(40), 3u);
    EXPECT_EQ(*(uint32_t*)var(356), 1u);
    EXPECT_EQ(((uint32_t*)var(322))[0], 0x20u);
    EXPECT_EQ(((uint32_t*)var(322))[1], 0xD4A2u);
    EXPECT_EQ(*(uint32_t*)var(164), 0u);

    struct Str {
        uint16_t ord;
        bool indirect;  // the export holds the address of the string
        const char* text;
    } strs[] = {
        {326, false, "\\Device\\CdRom0\\default.xbe"},
        {41, true, "Windlemarsh Virtual HDD"},
        {42, true, "0000000000000001"},
    };
    for (auto& s : strs) {
        const X_ANSI_STRING* a = (const X_ANSI_STRING*)var(s.ord);
        // For 41 and 42 the export is a 32-bit slot holding the address of the string structure,
        // so one more load is needed; 326 is the structure itself.
        if (s.indirect) a = (const X_ANSI_STRING*)(uintptr_t)*(uint32_t*)a;
        ASSERT_NE(a, nullptr);
        // Length leaves out the terminating null and MaximumLength includes it: the path for 326
        // has 26 characters, giving 26 and 27.
        EXPECT_EQ(a->Length, strlen(s.text));
        EXPECT_EQ(a->MaximumLength, strlen(s.text) + 1);
        EXPECT_STREQ((const char*)(uintptr_t)a->Buffer, s.text);
    }
    // Sizes are in bytes, and every byte of each range must be zero.
    struct Zero {
        uint16_t ord;
        size_t size;
    } zeros[] = {{16, 64}, {71, 64}, {323, 16}, {325, 16}, {354, 256}, {353, 16}, {355, 284}, {357, 256}};
    for (auto& z : zeros) {
        const uint8_t* p = (const uint8_t*)var(z.ord);
        EXPECT_TRUE(std::all_of(p, p + z.size, [](uint8_t b) { return b == 0; })) << z.ord;
    }
}

// Calls each default through its table address with known arguments, then checks the result, the
// stack balance and the exact log text.
TEST(KernelTable, DefaultsLogTheirCallAnswerAndBalanceTheStack)
{
    LogCapture log;
    for (auto& d : kDefaults) {
        SCOPED_TRACE(d.name);
        std::vector<uint32_t> args;
        // Gives each position its own value, 11111111, 22222222 and so on, so swapped or dropped
        // arguments show in the log line. Eight arguments, the most used here, still fit without
        // overflow.
        for (int i = 0; i < d.nargs; i++) args.push_back(0x11111111u * (i + 1));
        ProbeResult r = call_probe(find_export(d.ordinal)->addr, d.form, args);
        EXPECT_EQ((uint32_t)r.ret, d.result);
        EXPECT_EQ(r.left, 0);
        char want[512];
        // Builds the expected text piece by piece, n being the write position. Ordinal 74 gives
        // "UNIMPLEMENTED kernel #74 IoInvalidDeviceRequest(11111111, 22222222) ret=" followed by
        // the return address the probe recorded.
        int n = snprintf(want, sizeof want, "UNIMPLEMENTED kernel #%d %s(", d.ordinal, d.name);
        for (int i = 0; i < d.nargs; i++) n += snprintf(want + n, sizeof want - n, "%s%08x", i ? ", " : "", args[i]);
        snprintf(want + n, sizeof want - n, ") ret=%p", r.return_addr);
        // The capture outlives each pass, so finding exactly one line every time relies on
        // lines_with() not handing out earlier lines again.
        auto lines = log.lines_with("UNIMPLEMENTED kernel #");
        ASSERT_EQ(lines.size(), 1u);
        // Drops the log prefix, which ends at the first "] ", before comparing.
        EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), want);
    }
}

TEST(KernelTable, StubLineStopsAddingArgumentsButKeepsItsTail)
{
    LogCapture log;
    // Each argument after the first adds ten characters, so 200 of them need nearly 2000, far
    // beyond the 511 allowed below.
    std::vector<uint32_t> many(200, 0xABCDEF01u);
    kstub_log(345, "XcModExp", (int)many.size(), many.data(), (void*)0x12345);
    // A name longer than the whole line checks that the tail survives even when the name itself
    // cannot fit.
    std::string long_name(600, 'N');
    kstub_log(1, long_name.c_str(), 3, many.data(), (void*)0x12345);
    auto lines = log.lines_with("UNIMPLEMENTED kernel #");
    ASSERT_EQ(lines.size(), 2u);
    char tail[32];
    // Formatted with %p here too, so the comparison does not depend on how the runtime prints
    // pointers.
    snprintf(tail, sizeof tail, ") ret=%p", (void*)0x12345);
    for (auto& l : lines) {
        std::string msg = l.substr(l.find("] ") + 2);
        EXPECT_LE(msg.size(), 511u);
        // Guards the subtraction below, which would wrap around for a message shorter than the
        // tail.
        ASSERT_GE(msg.size(), strlen(tail));
        EXPECT_EQ(msg.substr(msg.size() - strlen(tail)), tail) << msg;
    }
    std::string first = lines[0].substr(lines[0].find("] ") + 2);
    // Requires at least two arguments, each with all eight digits, so the cut must fall between
    // arguments and never inside one.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(UNIMPLEMENTED kernel #345 XcModExp\(abcdef01(, abcdef01)+\) ret=.*)")));
    // Arguments fill the line to within one argument of the limit.
    EXPECT_GT(first.size() - strlen(tail), 496u - 10u);
}

}  // namespace
