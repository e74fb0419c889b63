#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nv2a/compat/nv2a_compat.h"

namespace {

// XXH3-64 reference values (seed 0, default secret) from a 64-bit host build of
// the reference implementation, at the edges of its length classes (0, 1-3,
// 4-8, 9-16, 17-128, 129-240, longer) and of its 1024-byte blocks, for the data
// at an aligned and at an odd address. The renderer's disk caches hold these
// hashes, so the 32-bit build must produce the same numbers.
struct HashCase {
    size_t len;
    uint64_t aligned;
    uint64_t odd;
};

const HashCase kCases[] = {
    {0, 0x2D06800538D394C2ull, 0x2D06800538D394C2ull},
    {1, 0x4C5CCA45D0F4811Full, 0x1DED7ACE84AB162Bull},
    {2, 0x29C60963CBFA4E6Eull, 0x6A26F86D5449C5EEull},
    {3, 0x6E3E2670E61106ACull, 0x7E184B6BFB82A13Cull},
    {4, 0x5C4C63133443D03Full, 0x3168A6D9AFED84F6ull},
    {5, 0x49F5EB3111280B63ull, 0x9EF1B07BE59DCDAFull},
    {8, 0xF9FD4DD0B04D78F5ull, 0xAF49F676D7077828ull},
    {9, 0x7C20DF9712C26EDFull, 0x10D25628BDF68180ull},
    {15, 0xB345A7B2698BA575ull, 0xB68C09C31E1ECBECull},
    {16, 0x86ABF6BACCEA0858ull, 0x5787F8D7DB5A25E3ull},
    {17, 0xB58BF5DC5022D071ull, 0xDD6125D1C9CE9C61ull},
    {64, 0x1291D2D4042330DDull, 0x81ECA3789BDBD9D7ull},
    {127, 0xED4CF62104020DB5ull, 0x9963CABE3FEB0F79ull},
    {128, 0x10D17F72C0CCBA41ull, 0xCC3C4B9D798D1497ull},
    {129, 0x1648BDC3DB49D1A2ull, 0x5E73B8C28440E359ull},
    {200, 0xC0FBC0F4E181C826ull, 0xD099AAAA8D66D9DEull},
    {239, 0xF0D154819ADB16CDull, 0x7D8CC5BE91DE2BE1ull},
    {240, 0xB6CFAF343FAB81E6ull, 0x6DA78CC70C9A1AE2ull},
    {241, 0x956CAE592C67279Eull, 0x2715A14D15E4FA23ull},
    {255, 0x64A6073025EB7929ull, 0x963632341F5EFD74ull},
    {256, 0xB15E550733C5DFACull, 0x7B8852207BF08A3Aull},
    {1023, 0xA94FFCD2254368E4ull, 0xB0262FFC86E1A8BFull},
    {1024, 0x70BD377D9574F4BBull, 0xC4C193160F3EEC58ull},
    {1025, 0x66C4487C41E127A7ull, 0x52E995489CFE01B7ull},
    {2047, 0xDED1F434A1510C6Aull, 0x74C28BC4BD32D168ull},
    {2048, 0x8B46CAA67DAB3A30ull, 0xC304763627EA34FDull},
    {4097, 0x34EECAECD32195A4ull, 0x14D65BACA5449959ull},
};

TEST(FastHash, EqualsXxh3AtTheLengthClassBoundaries)
{
    std::vector<uint8_t> buf(5000);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (uint8_t)(i * 131 + 7);
    for (const HashCase& c : kCases) {
        EXPECT_EQ(fast_hash(buf.data(), c.len), c.aligned) << "len " << c.len;
        EXPECT_EQ(fast_hash(buf.data() + 1, c.len), c.odd) << "len " << c.len << " at an odd address";
    }
}

TEST(FastHash, EmptyInputNeedsNoData) { EXPECT_EQ(fast_hash(nullptr, 0), 0x2D06800538D394C2ull); }

}  // namespace
