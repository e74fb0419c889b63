// Title path resolution, wildcard masks and the host error table: pure
// functions, built both into the Wine test program and natively under the
// sanitizers.
#include <gtest/gtest.h>

#include <string>

#include "kernel/kernel.h"

namespace {

// Made-up roots: resolution only builds strings, so neither folder has to exist.
const char kGame[] = "G:\\run\\game";
const char kSave[] = "S:\\run\\save";

IoLinkMap drive_links()
{
    return {{"\\??\\d:", "\\Device\\CdRom0"},
            {"\\??\\c:", "\\Device\\Harddisk0\\Partition2"},
            {"\\??\\e:", "\\Device\\Harddisk0\\Partition1"}};
}

struct PathCase {
    const char* in;
    const char* xbox;  // null: refused
    const char* host;
};

// Resolves each path and compares both results: the device path the title would see and the host
// path. A refused path must return false and leave the host string as it was, which the preset
// text reveals.
void check_cases(const IoLinkMap& links, const PathCase* cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const PathCase& c = cases[i];
        std::string xbox = "untouched", host = "untouched";
        bool ok = resolve_path_with(links, kGame, kSave, c.in, &xbox, &host);
        if (!c.xbox) {
            EXPECT_FALSE(ok) << c.in << " -> " << host;
            EXPECT_EQ(host, "untouched") << c.in;
            continue;
        }
        // A failure here leaves this function, so the remaining cases of the table are not
        // checked.
        ASSERT_TRUE(ok) << c.in;
        EXPECT_EQ(xbox, c.xbox) << c.in;
        EXPECT_EQ(host, c.host) << c.in;
    }
}

TEST(IoPath, DrivesDevicesSeparatorsAndBoundaries)
{
    // "D:/Media/Intro.BIK" shows the steps: slashes turn into backslashes, the drive is looked up
    // without regard to case, and the rest keeps its spelling. A trailing backslash stays in the
    // device path but is dropped from the host path. Device names must end at a separator or at
    // the end of the path, so Partition12 is its own folder and CdRom01 is refused.
    const PathCase cases[] = {
        {"d:\\default.xbe", "\\Device\\CdRom0\\default.xbe", "G:\\run\\game\\default.xbe"},
        {"D:/Media/Intro.BIK", "\\Device\\CdRom0\\Media\\Intro.BIK", "G:\\run\\game\\Media\\Intro.BIK"},
        {"\\??\\E:\\UDATA\\4d530001", "\\Device\\Harddisk0\\Partition1\\UDATA\\4d530001",
         "S:\\run\\save\\Partition1\\UDATA\\4d530001"},
        {"c:\\", "\\Device\\Harddisk0\\Partition2\\", "S:\\run\\save\\Partition2"},
        {"d:", "\\Device\\CdRom0", "G:\\run\\game"},
        {"\\DEVICE\\CDROM0", "\\DEVICE\\CDROM0", "G:\\run\\game"},
        {"\\Device\\CdRom0\\", "\\Device\\CdRom0\\", "G:\\run\\game"},
        {"\\Device\\Harddisk0\\Partition1\\", "\\Device\\Harddisk0\\Partition1\\", "S:\\run\\save\\Partition1"},
        {"\\device\\harddisk0\\partition1\\\\", "\\device\\harddisk0\\partition1\\\\", "S:\\run\\save\\Partition1"},
        {"\\Device\\Harddisk0\\Partition12\\x", "\\Device\\Harddisk0\\Partition12\\x",
         "S:\\run\\save\\Partition12\\x"},
        {"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk0\\Partition0", "S:\\run\\save\\Partition0"},
        {"/Device/Harddisk0/Partition3/a/b", "\\Device\\Harddisk0\\Partition3\\a\\b",
         "S:\\run\\save\\Partition3\\a\\b"},
        {"e:\\UDATA\\..name", "\\Device\\Harddisk0\\Partition1\\UDATA\\..name",
         "S:\\run\\save\\Partition1\\UDATA\\..name"},
        {"e:\\UDATA\\.profile", "\\Device\\Harddisk0\\Partition1\\UDATA\\.profile",
         "S:\\run\\save\\Partition1\\UDATA\\.profile"},
        {"e:\\console.cfg", "\\Device\\Harddisk0\\Partition1\\console.cfg",
         "S:\\run\\save\\Partition1\\console.cfg"},
        {"e:\\COM10", "\\Device\\Harddisk0\\Partition1\\COM10", "S:\\run\\save\\Partition1\\COM10"},
        // Not the DVD or a partition.
        {"\\Device\\CdRom0x\\a", nullptr, nullptr},
        {"\\Device\\CdRom01", nullptr, nullptr},
        {"\\device\\harddisk0\\partition", nullptr, nullptr},
        {"\\device\\harddisk0\\partitionX\\a", nullptr, nullptr},
        {"\\Device\\Harddisk1\\Partition1", nullptr, nullptr},
        {"\\??\\d:default.xbe", nullptr, nullptr},
        {"x:\\file", nullptr, nullptr},
        {"default.xbe", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    check_cases(drive_links(), cases, sizeof cases / sizeof cases[0]);
}

TEST(IoPath, EscapesAreRefused)
{
    // A part made only of dots and spaces is refused even if the path would stay inside its root,
    // as with "d:\media\..\default.xbe". So are a further colon, which could name a drive or a
    // stream, and the reserved Windows device names, also with an extension or a trailing space.
    // Names that merely begin like these, such as console.cfg, COM10 and ..name, pass in the test
    // above.
    const PathCase cases[] = {
        {"d:\\..\\save\\Partition1\\x", nullptr, nullptr},
        {"d:\\media\\..\\default.xbe", nullptr, nullptr},
        {"e:\\UDATA\\..\\..\\..\\outside", nullptr, nullptr},
        {"e:/UDATA/../../outside", nullptr, nullptr},
        {"\\Device\\Harddisk0\\Partition1\\..", nullptr, nullptr},
        {"\\Device\\Harddisk0\\Partition1..\\..\\x", nullptr, nullptr},
        {"e:\\.\\UDATA", nullptr, nullptr},
        {"e:\\UDATA\\.", nullptr, nullptr},
        {"e:\\UDATA\\...\\x", nullptr, nullptr},
        {"e:\\UDATA\\.. \\x", nullptr, nullptr},
        {"e:\\UDATA\\. .\\x", nullptr, nullptr},
        {"d:\\C:\\Windows\\win.ini", nullptr, nullptr},
        {"e:\\UDATA\\save.dat:stream", nullptr, nullptr},
        {"e:\\UDATA\\NUL", nullptr, nullptr},
        {"e:\\con.txt", nullptr, nullptr},
        {"e:\\UDATA\\com1", nullptr, nullptr},
        {"e:\\LPT9.log", nullptr, nullptr},
        {"e:\\aux ", nullptr, nullptr},
        {"e:\\conout$", nullptr, nullptr},
    };
    check_cases(drive_links(), cases, sizeof cases / sizeof cases[0]);
}

TEST(IoPath, LinksAndChains)
{
    IoLinkMap links = drive_links();
    links["\\??\\z:"] = "\\Device\\Harddisk0\\Partition3";
    // The key must end where a path part ends: "d:\Media\a.bik" goes to the cache, while
    // "d:\mediax\a.bik" falls back to the plain d: link.
    links["\\??\\d:\\media"] = "\\Device\\Harddisk0\\Partition5\\cache";  // longer key wins
    // Four links in a row, l1 to l4, are the most that is followed. The m chain has five, so m1 is
    // refused while m2, which has four left, resolves.
    links["\\??\\l1:"] = "\\??\\l2:";
    links["\\??\\l2:"] = "\\??\\l3:";
    links["\\??\\l3:"] = "\\??\\l4:";
    links["\\??\\l4:"] = "\\Device\\CdRom0\\four";
    links["\\??\\m1:"] = "\\??\\m2:";
    links["\\??\\m2:"] = "\\??\\m3:";
    links["\\??\\m3:"] = "\\??\\m4:";
    links["\\??\\m4:"] = "\\??\\m5:";
    links["\\??\\m5:"] = "\\Device\\CdRom0\\five";
    // Each points at the other, so only the limit on links ends the search, and the path is
    // refused.
    links["\\??\\p:"] = "q:";  // drive letters of each other
    links["\\??\\q:"] = "p:";
    links["\\??\\slash:"] = "\\Device\\Harddisk0\\Partition1/UDATA";
    // The checks for dots also cover what a link brings in: the title's own path is harmless here,
    // but the target climbs out of the partition.
    links["\\??\\up:"] = "\\Device\\Harddisk0\\Partition1\\..\\..";
    links["\\??\\upslash:"] = "\\Device\\Harddisk0\\Partition1/../..";
    links[""] = "\\Device\\CdRom0";  // a link without a name never matches
    const PathCase cases[] = {
        {"Z:\\scratch", "\\Device\\Harddisk0\\Partition3\\scratch", "S:\\run\\save\\Partition3\\scratch"},
        {"d:\\Media\\a.bik", "\\Device\\Harddisk0\\Partition5\\cache\\a.bik",
         "S:\\run\\save\\Partition5\\cache\\a.bik"},
        {"d:\\mediax\\a.bik", "\\Device\\CdRom0\\mediax\\a.bik", "G:\\run\\game\\mediax\\a.bik"},
        {"\\??\\l1:\\x", "\\Device\\CdRom0\\four\\x", "G:\\run\\game\\four\\x"},
        {"\\??\\m1:\\x", nullptr, nullptr},  // the fifth link is not followed
        {"\\??\\m2:\\x", "\\Device\\CdRom0\\five\\x", "G:\\run\\game\\five\\x"},
        {"p:\\x", nullptr, nullptr},
        {"\\??\\slash:\\f", "\\Device\\Harddisk0\\Partition1\\UDATA\\f", "S:\\run\\save\\Partition1\\UDATA\\f"},
        {"\\??\\up:\\x", nullptr, nullptr},
        {"\\??\\upslash:\\x", nullptr, nullptr},
        {"\\Windows", nullptr, nullptr},
    };
    check_cases(links, cases, sizeof cases / sizeof cases[0]);
}

TEST(IoPath, Masks)
{
    // A question mark takes exactly one character and a star takes any number, including none.
    // "*a*b" against "ab_b" needs a second try: the first b leaves "_b" over, so the star has to
    // stretch to the last b.
    struct {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "default.xbe", true},     {"*", "", true},          {"*.xbe", "default.xbe", true},
        {"*.XBE", "Default.Xbe", true}, {"*.xbe", "xbe", false},  {"*.xbe", "a.xbe.bak", false},
        {"?", "a", true},               {"?", "", false},         {"?", "ab", false},
        {"a?c", "abc", true},           {"a?c", "ac", false},     {"*a*b*", "xxaxxbxx", true},
        {"*a*b", "ab_b", true},         {"*a*b", "ab_c", false},  {"save*.dat", "SAVE001.DAT", true},
        {"", "", true},                 {"", "a", false},         {"**?", "x", true},
        {"level?.scn", "level1.scn", true}, {"level?.scn", "level10.scn", false},
    };
    for (auto& c : cases) EXPECT_EQ(mask_match(c.mask, c.name), c.match) << c.mask << " / " << c.name;
}

TEST(IoPath, HostErrors)
{
    struct {
        // Errors 80 and 183 both mean that the name exists and share one status. Codes without an
        // entry of their own, 0 included, become the general failure 0xC0000001, so the result is
        // never a success.
        uint32_t error, status;
    } cases[] = {{2, 0xC0000034},   {3, 0xC000003A},   {5, 0xC0000022},   {32, 0xC0000043}, {38, 0xC0000011},
                 {80, 0xC0000035},  {183, 0xC0000035}, {112, 0xC000007F}, {145, 0xC0000101}, {267, 0xC0000103},
                 {0, 0xC0000001},   {6, 0xC0000001},   {87, 0xC0000001},  {1784, 0xC0000001}};
    for (auto& c : cases) EXPECT_EQ(win32_to_status(c.error), c.status) << c.error;
}

}  // namespace
