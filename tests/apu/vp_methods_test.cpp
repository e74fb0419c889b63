// Voice-processor methods over fabricated guest RAM.
#include <gtest/gtest.h>

#include "apu/apu.h"
#include "apu_fixture.h"

namespace {

// Sends methods to the voice processor and checks what they change in registers, voice records,
// guest tables and filter state. Many methods act on a selection made by an earlier one: 0x2F8
// picks the current voice, 0x160 the HRTF entry, 0x120 the place where 0x124 links a voice, so the
// order of calls matters. The death tests cover arguments that end the process, each in a child
// process with its own device.
TEST(VpMethods, NonMethodOffsetsChangeNothing)
{
    ApuTestDevice t;
    t.d->regs[APU_FEDECMETH] = 0x1111;
    t.d->regs[APU_FEDECPARAM] = 0x2222;
    for (uint32_t off : {0x370u, 0x131u, 0x500u, 0x1002u, 0x1804u}) {
        t.method(off, 0xFFFFFFFF);
        EXPECT_EQ(t.d->regs[APU_FEDECMETH], 0x1111u) << std::hex << off;
        EXPECT_EQ(t.d->regs[APU_FEDECPARAM], 0x2222u) << std::hex << off;
    }
    // A real method does update both registers, which shows that the loop above did not pass
    // merely because nothing ever writes them.
    t.method(0x2F8, 5);
    EXPECT_EQ(t.d->regs[APU_FEDECMETH], 0x2F8u);
    EXPECT_EQ(t.d->regs[APU_FEDECPARAM], 5u);
}

TEST(VpMethods, RecordWordsOfTheCurrentVoice)
{
    ApuTestDevice t;
    t.method(0x2F8, 3);
    // The word is preset to old, so want shows which bits the method replaces. For 0x3D8 the top
    // byte FE stays and the low 24 bits become 000020.
    struct Case {
        uint32_t method, word, old, value, want;
    } cases[] = {
        {0x300, 0x00, 0, 0x12345678, 0x12345678},
        {0x318, 0x18, 0, 0x00030FFF, 0x00030FFF},
        {0x368, 0x68, 0, 0xABCDEF01, 0xABCDEF01},
        {0x378, 0x78, 0, 0x7FFF8000, 0x7FFF8000},
        {0x3A0, 0x20, 0xAA000000, 0x11223344, 0xAA223344},  // the top byte is kept
        {0x3D8, 0x58, 0xFE000010, 0xFF000020, 0xFE000020},
        {0x31C, 0x1C, 0xCAFE0000, 0x1234FFFF, 0xCAFEFFFF},  // only the handle
        {0x37C, 0x7C, 0x0000BEEF, 0x12340000, 0x1234BEEF},  // only the pitch
    };
    for (const Case& c : cases) {
        t.set_rec(3, c.word, c.old);
        t.method(c.method, c.value);
        EXPECT_EQ(t.rec(3, c.word), c.want) << std::hex << c.method;
    }
}

TEST(VpMethods, VoiceOnLinksAtTheHeadOrAfterTheAntecedent)
{
    ApuTestDevice t;
    for (uint32_t v : {5u, 6u, 7u}) t.blank_voice(v);
    t.d->regs[APU_TVL2D + 12] = 9;  // the 3D list holds voice 9
    // The upper half selects the list and the lower half the antecedent. List 2 means the head of
    // the 3D list, so voice 5 becomes the head and points to the old head, 9.
    t.method(0x120, 2u << 16);
    t.method(0x124, 5);
    EXPECT_EQ(t.d->regs[APU_TVL2D + 12], 5u);
    EXPECT_EQ(t.rec(5, 0x7C) & 0xFFFF, 9u);
    EXPECT_TRUE(t.rec(5, 0x54) & (1u << 21));

    // Sets the chain to 5 -> 9, so inserting 6 after 5 must give 5 -> 6 -> 9.
    t.set_rec(5, 0x7C, 0x00000009);
    t.method(0x120, 5);  // list 0: after voice 5
    t.method(0x124, 6);
    EXPECT_EQ(t.rec(5, 0x7C) & 0xFFFF, 6u);
    EXPECT_EQ(t.rec(6, 0x7C) & 0xFFFF, 9u);
}

TEST(VpMethods, VoiceOnStartsBothEnvelopesAndRewindsThePosition)
{
    ApuTestDevice t;
    t.blank_voice(4);
    t.set_rec(4, 0x08, 0x123u << 12);     // volume delay
    t.set_rec(4, 0x14, 0x456u << 12);     // filter hold
    t.set_rec(4, 0x58, 0x7F000ABC);       // level byte kept, position cleared
    t.set_rec(4, 0x34, 0xFFFFFFFF);
    t.method(0x120, 1u << 16);
    // Bits 28 up give the volume envelope's first state, delay, and bits 24 to 27 the filter
    // envelope's, hold. Each counter is loaded with the 12-bit time of its own state times 16:
    // 0x123 becomes 0x1230 in the low half and 0x456 becomes 0x4560 in the high half.
    t.method(0x124, (1u << 28) | (3u << 24) | 4);
    EXPECT_EQ(t.rec(4, 0x54) >> 28, 1u);
    EXPECT_EQ((t.rec(4, 0x54) >> 24) & 0xF, 3u);
    EXPECT_EQ(t.rec(4, 0x34), (0x4560u << 16) | 0x1230u);
    EXPECT_EQ(t.rec(4, 0x58), 0x7F000000u);

    t.set_rec(4, 0x6C, 0xABC);
    // Bit 16 lies outside the rate and must not reach the counter, which becomes 0xFED0.
    t.set_rec(4, 0x18, 0x00010FED);
    t.method(0x12C, 4);  // release: only 12 bits of each rate reach the counters
    EXPECT_EQ(t.rec(4, 0x54) >> 28, 6u);
    EXPECT_EQ((t.rec(4, 0x54) >> 24) & 0xF, 6u);
    EXPECT_EQ(t.rec(4, 0x34), (0xFED0u << 16) | 0xABC0u);
}

TEST(VpMethods, VoiceOffNotifiesTheTitle)
{
    ApuTestDevice t;
    t.blank_voice(2);
    t.set_rec(2, 0x54, 1u << 21);
    t.set_rec(2, 0x04, 1u << 24);  // a stream: the notifier of the list being played
    t.d->vp.ssl[2].ssl_index = 1;
    t.method(0x128, 2);
    EXPECT_FALSE(t.rec(2, 0x54) & (1u << 21));
    // List 1 of voice 2 has notifier 2 + 4 * 2 + 1 = 11, at byte 176.
    uint8_t* n = t.at(kNotifiers + 16 * (2 + 4 * 2 + 1));
    EXPECT_EQ(n[14], 1);
    EXPECT_EQ(n[15], 1);
    EXPECT_EQ(t.d->regs[APU_ISTS] & 0x60, 0x60u);
    EXPECT_TRUE(t.d->set_irq);

    // A voice number past the voice array is refused, not written.
    t.d->regs[APU_ISTS] = 0;
    // Records are 128 bytes, so this is the slot directly after voice 255. All ones includes the
    // active bit, which an accepted voice-off would clear.
    uint32_t past = kVoiceArray + 256 * 128;
    t.w32(past + 0x54, 0xFFFFFFFF);
    t.method(0x128, 256);
    EXPECT_EQ(t.r32(past + 0x54), 0xFFFFFFFFu);
    EXPECT_EQ(t.d->regs[APU_ISTS], 0u);
}

TEST(VpMethods, HrtfEntriesAndTheFilterTarget)
{
    ApuTestDevice t;
    t.method(0x160, 7);
    // The last word of an entry: 0x78 / 128 = 0.9375 is the left tap 30, 0x56 / 128 the right one,
    // and the upper half is the delay, 0x1234 / 512 = 9.1015625.
    t.method(0x43C, 0x12345678);
    const HrtfEntry& e = t.d->vp.hrtf.entries[7];
    EXPECT_FLOAT_EQ(e.hrir[0][30], 0.9375f);
    EXPECT_FLOAT_EQ(e.hrir[1][30], 0.671875f);
    EXPECT_FLOAT_EQ(e.itd, 9.1015625f);
    t.method(0x404, 0x80FF0140);  // k = 1: taps 2 and 3 of both ears, signed bytes
    EXPECT_FLOAT_EQ(e.hrir[0][2], 0.5f);
    EXPECT_FLOAT_EQ(e.hrir[1][2], 1.0f / 128);
    EXPECT_FLOAT_EQ(e.hrir[0][3], -1.0f / 128);
    EXPECT_FLOAT_EQ(e.hrir[1][3], -1.0f);

    t.method(0x2F8, 12);
    t.method(0x31C, 7);
    // The handle also passes the entry's delay on to the filter as its target.
    EXPECT_FLOAT_EQ(t.d->vp.filters[12].hrtf.itd_tar, 9.1015625f);
    t.method(0x2F8, 64);  // voices from 64 up have no HRTF filter
    // Handle 200 would end the process for a voice below 64, where handles stop at 127. Here it is
    // just stored.
    t.method(0x31C, 200);
    EXPECT_EQ(t.rec(64, 0x1C) & 0xFFFF, 200u);
}

TEST(VpMethods, TablesInGuestMemory)
{
    ApuTestDevice t;
    t.method(0x190, 0x40);
    // 0x190 sets the first entry of the window at 0x600. Entries are 8 bytes, so 0x608 is the
    // start word of entry 0x41.
    t.method(0x608, 0xCAFEF00D);
    EXPECT_EQ(t.r32(kSslTable + 0x40 * 8 + 8), 0xCAFEF00Du);
    t.method(0x804, 3);
    // Goes to the entry chosen by 0x804, with the low 12 bits dropped to leave a 4 KB page
    // address. 0x1800 and 0x1808 do the same below.
    t.method(0x808, 0x12345678);
    EXPECT_EQ(t.r32(kSgeTable + 3 * 8), 0x12345000u);
    t.method(0x1800, 4);
    t.method(0x1808, 0xFFFFFFFF);
    EXPECT_EQ(t.r32(kSgeTable + 4 * 8), 0xFFFFF000u);

    t.method(0x2F8, 9);
    // The low byte gives the segment count, 5, and the bits above it the first segment, 0x1234.
    // 0x35C does the same for the second list.
    t.method(0x320, 0x00123405);
    t.method(0x35C, 0x00000102);
    EXPECT_EQ(t.d->vp.ssl[9].base[0], 0x1234u);
    EXPECT_EQ(t.d->vp.ssl[9].count[0], 5u);
    EXPECT_EQ(t.d->vp.ssl[9].base[1], 1u);
    EXPECT_EQ(t.d->vp.ssl[9].count[1], 2u);

    t.method(0x204, 0xF);
    t.method(0x280, 0x9);
    // One bin per byte, lowest first, cut to five bits: 0x2A becomes 0x0A and 0x3F becomes 0x1F.
    t.method(0x2C0, 0x3F2A0B01);
    EXPECT_EQ(t.d->vp.submix_headroom[1], 7u);
    EXPECT_EQ(t.d->vp.hrtf_headroom, 1u);
    EXPECT_EQ(t.d->vp.hrtf_submix[0], 1u);
    EXPECT_EQ(t.d->vp.hrtf_submix[1], 0x0Bu);
    EXPECT_EQ(t.d->vp.hrtf_submix[2], 0x0Au);
    EXPECT_EQ(t.d->vp.hrtf_submix[3], 0x1Fu);
}

// name becomes the test's suffix. message is a regular expression matched against the child's
// error output, which is why the parentheses in some cases are escaped.
struct FatalCase {
    const char* name;
    uint32_t current_voice;
    uint32_t method, value;
    const char* message;
};

class VpMethodFatal : public testing::TestWithParam<FatalCase> {};

TEST_P(VpMethodFatal, EndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase& c = GetParam();
    auto body = [&] {
        ApuTestDevice t;
        t.method(0x2F8, c.current_voice);
        // List 0 with no antecedent, the state that the NoAntecedent case needs before its
        // voice-on. The other cases do not depend on it.
        t.method(0x120, 0xFFFF);
        t.method(c.method, c.value);
        exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(1), c.message);
}

// Where a case tests a limit it mostly uses the first value past it, such as handle 128 or voice
// 256. HrtfHandle selects voice 3 because the handle is checked for voices below 64.
INSTANTIATE_TEST_SUITE_P(
    Rules, VpMethodFatal,
    testing::Values(FatalCase{"HrtfHandle", 3, 0x31C, 128, "handle < HRTF_ENTRY_COUNT"},
                    FatalCase{"SslVoice", 256, 0x320, 1, "current_voice < MCPX_HW_MAX_VOICES"},
                    FatalCase{"SslPageAlign", 0, 0x190, 0x41, "\\(argument & 0x3f\\) == 0"},
                    FatalCase{"SslPageRange", 0, 0x190, 0x10000, "argument < "},
                    FatalCase{"HeadroomAlign", 0, 0x201, 1, "\\(method & 3\\) == 0"},
                    FatalCase{"SegmentAlign", 0, 0x602, 1, "\\(method & 0x3\\) == 0"},
                    FatalCase{"NoAntecedent", 0, 0x124, 1, "antecedent_voice != 0xFFFF"},
                    FatalCase{"LockVoice", 300, 0x2FC, 1, "v < MCPX_HW_MAX_VOICES"}),
    [](const testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });

TEST(VpMethodFatalEntry, CoefficientsOfAnEntryPastTheTable)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        ApuTestDevice t;
        // Needs two methods, one to select the entry and one to write to it, while a FatalCase
        // carries one.
        t.method(0x160, 128);
        t.method(0x400, 1);
        exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(1), "d->vp.hrtf.current_entry < HRTF_ENTRY_COUNT");
}

}  // namespace
