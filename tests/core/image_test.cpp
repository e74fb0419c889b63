// The runtime executable's PE layout: a toolchain change must not silently break it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> read_all(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Indexing the last byte of the value through at() makes a read past the end throw, and the
// pointer then steps back to its first byte. A uint32_t at 0x3C checks index 0x3F. The memcpy
// allows any alignment.
template <class T> T at(const std::vector<uint8_t>& b, size_t o)
{
    T v;
    memcpy(&v, &b.at(o + sizeof(T) - 1) - (sizeof(T) - 1), sizeof v);
    return v;
}

TEST(RuntimeImage, HeadersAndFirstSection)
{
    auto pe = read_all(WM_RUNTIME_EXE);
    ASSERT_GT(pe.size(), 0x49F000u) << WM_RUNTIME_EXE;
    uint32_t nt = at<uint32_t>(pe, 0x3C);
    ASSERT_EQ(at<uint32_t>(pe, nt), 0x4550u);
    uint16_t machine = at<uint16_t>(pe, nt + 4), nsec = at<uint16_t>(pe, nt + 6);
    uint16_t optsz = at<uint16_t>(pe, nt + 20), chars = at<uint16_t>(pe, nt + 22);
    EXPECT_EQ(machine, 0x14C);
    EXPECT_TRUE(chars & 0x0020) << "large address aware";
    EXPECT_FALSE(chars & 0x2000) << "not a DLL";
    uint32_t opt = nt + 24;
    EXPECT_EQ(at<uint32_t>(pe, opt + 28), 0x10000u) << "image base";
    EXPECT_EQ(at<uint16_t>(pe, opt + 68), 3) << "console subsystem";
    EXPECT_FALSE(at<uint16_t>(pe, opt + 70) & 0x0040) << "no dynamic base";
    // The NT headers must fit the 0x400 bytes they are moved into.
    EXPECT_LE(24u + optsz + 40u * nsec, 0x400u);
    // With the usual 224-byte optional header of a 32-bit image, 19 sections need 24 + 224 + 760 =
    // 1008 bytes, which fits 0x400 (1024); a 20th would need 1048.
    EXPECT_LE(nsec, 19);

    uint32_t sh = opt + optsz;
    // A section name fills up to 8 bytes and has no terminator when it uses them all, so the ninth
    // byte supplies one.
    char name[9] = {};
    memcpy(name, &pe[sh], 8);
    EXPECT_STREQ(name, ".axbe");
    EXPECT_EQ(at<uint32_t>(pe, sh + 12), 0x1000u) << "RVA 0x1000 = address 0x11000";
    uint32_t vsize = at<uint32_t>(pe, sh + 8), sflags = at<uint32_t>(pe, sh + 36);
    EXPECT_GT(vsize, 0x49F000u);
    EXPECT_EQ(sflags & 0xE0000000u, 0xE0000000u) << "read, write, execute";
    EXPECT_EQ(sflags & 0x80u, 0u) << "initialised data (a PE section cannot start uninitialised)";

    // xbe_region starts the section: find it in the COFF symbol table.
    uint32_t symtab = at<uint32_t>(pe, nt + 12), nsyms = at<uint32_t>(pe, nt + 16);
    ASSERT_NE(symtab, 0u) << "the COFF symbol table must be kept";
    // Symbol records are 18 bytes each and the string table follows the last one directly.
    uint32_t strtab = symtab + 18 * nsyms;
    bool found = false;
    for (uint32_t i = 0; i < nsyms; i++) {
        uint32_t s = symtab + 18 * i;
        std::string nm;
        // Four zero bytes mean the name is longer than 8 characters and the next field is its
        // offset in the string table. "_xbe_region" has 11 characters, so it is found this way.
        if (at<uint32_t>(pe, s) == 0)
            nm = (const char*)&pe.at(strtab + at<uint32_t>(pe, s + 4));
        else
            nm = std::string((const char*)&pe[s], strnlen((const char*)&pe[s], 8));
        if (nm == "_xbe_region") {
            EXPECT_EQ(at<int16_t>(pe, s + 12), 1) << "in section 1";
            EXPECT_EQ(at<uint32_t>(pe, s + 8), 0u) << "at its start";
            found = true;
        }
        // Byte 17 counts the auxiliary records after a symbol. They must be skipped, or their raw
        // bytes would be read as symbols.
        i += pe[s + 17];
    }
    EXPECT_TRUE(found);
}

}  // namespace
