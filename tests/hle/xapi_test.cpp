// The utility drive: Z: on partition 3's folder, and its format, which empties
// the folder without following a link out of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "hle/hle.h"
#include "hle_fixture.h"

namespace {

using hle_test::exists;
using hle_test::read_host;
using hle_test::save;
using hle_test::write_host;

std::string part3() { return save() + "\\Partition3"; }

// A Unix symbolic link, as a user might leave in the save folder. Wine makes
// none through the Windows calls, so /bin/ln runs as a Unix program.
bool plant_symlink(const std::string& target, const std::string& link)
{
    if (!hle_test::run_unix("/bin/ln", "-s " + hle_test::unix_path(target) + " " + hle_test::unix_path(link)))
        return false;
    for (int ms = 0; ms < 10000 && !exists(link); ms += 10) Sleep(10);
    return exists(link);
}

TEST(UtilityDrive, MountWithoutFormatKeepsTheFilesAndServesZ)
{
    CreateDirectoryA(part3().c_str(), nullptr);
    write_host(part3() + "\\kept.txt", "kept");
    EXPECT_EQ(hle_XMountUtilityDrive(0), 1u);
    EXPECT_EQ(read_host(part3() + "\\kept.txt"), "kept");
    uint32_t h = hle_test::open_file("\\??\\Z:\\kept.txt");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(hle_test::read_all(h), "kept");
    hle_test::close_file(h);
    h = hle_test::open_file("z:\\made.txt", true);
    EXPECT_NE(h, 0u) << "a file made on the drive";
    hle_test::close_file(h);
    EXPECT_TRUE(exists(part3() + "\\made.txt"));
}

TEST(UtilityDrive, FormatEmptiesTheFolderButFollowsNoLinkOutOfIt)
{
    const std::string outside = hle_test::game() + "\\outside";
    CreateDirectoryA(outside.c_str(), nullptr);
    write_host(outside + "\\precious.txt", "precious");
    write_host(outside + "\\single.txt", "single");

    CreateDirectoryA(part3().c_str(), nullptr);
    CreateDirectoryA((part3() + "\\a").c_str(), nullptr);
    CreateDirectoryA((part3() + "\\a\\b").c_str(), nullptr);
    write_host(part3() + "\\top.txt", "1");
    write_host(part3() + "\\a\\mid.txt", "2");
    write_host(part3() + "\\a\\b\\deep.txt", "3");
    write_host(part3() + "\\ro.txt", "4");
    SetFileAttributesA((part3() + "\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(plant_symlink(outside, part3() + "\\a\\to_outside"));
    ASSERT_TRUE(plant_symlink(outside + "\\single.txt", part3() + "\\to_file"));

    EXPECT_EQ(hle_XMountUtilityDrive(1), 1u);
    EXPECT_TRUE(exists(part3())) << "the partition folder stays";
    for (const char* gone : {"\\top.txt", "\\ro.txt", "\\a\\mid.txt", "\\a\\b\\deep.txt", "\\a\\b"})
        EXPECT_FALSE(exists(part3() + gone)) << gone;
    EXPECT_EQ(read_host(outside + "\\precious.txt"), "precious");
    EXPECT_EQ(read_host(outside + "\\single.txt"), "single");
}

}  // namespace
