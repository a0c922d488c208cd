/*
 * Checks FindNetwork in both directions, from a drive letter to its network share and from a share
 * name back to a letter. The fixture writes a mount table and sets one environment variable per
 * drive. A lookup has to join the two through the mount point.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "db/storage/netdrive.h"
#include "platform/kernel/kdrive.h"
#include "tests/support/testsupport.h"

namespace {

class NetDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The doubled backslash puts \040 in the file, the mount table's octal escape for a space,
        // so the share reads back as "Org Data".
        std::ofstream(dir.file("mounts"))
            << "/dev/vda1 / ext4 rw 0 0\n"
               "//server/Org\\040Data /mnt/org cifs rw 0 0\n"
               "/dev/vdb1 /mnt/local ext4 rw 0 0\n"
               "filer:/export/db /mnt/nfs nfs4 rw 0 0\n";
        kernel::SetMountTablePath(dir.file("mounts"));
        ::setenv("CV_DRIVE_C", "/mnt/local", 1);
        ::setenv("CV_DRIVE_F", "/mnt/org/", 1);
        ::setenv("CV_DRIVE_N", "/mnt/nfs", 1);
    }
    void TearDown() override {
        // Environment variables belong to the process, so any left set would reach later tests.
        kernel::SetMountTablePath("");
        ::unsetenv("CV_DRIVE_C");
        ::unsetenv("CV_DRIVE_F");
        ::unsetenv("CV_DRIVE_N");
    }
    cvtest::TempDir dir;
};

TEST_F(NetDriveTest, DriveToShare) {
    char drive[4] = "f";
    char share[261] = "unchanged";
    EXPECT_EQ(FindNetwork(drive, sizeof drive, share, sizeof share), 1);
    EXPECT_STREQ(share, "//server/Org Data");
    std::strcpy(drive, "N:");
    EXPECT_EQ(FindNetwork(drive, sizeof drive, share, sizeof share), 1);
    EXPECT_STREQ(share, "filer:/export/db");
    // A local drive, an unset letter and a non-letter leave the output alone.
    for (const char* d : {"C", "Q", "1"}) {
        std::strcpy(drive, d);
        // Refilled on each pass, so a write by any one letter shows.
        std::strcpy(share, "unchanged");
        EXPECT_EQ(FindNetwork(drive, sizeof drive, share, sizeof share), 0) << d;
        EXPECT_STREQ(share, "unchanged");
    }
    // An output too small for the name is refused, not overrun.
    std::strcpy(drive, "F");
    // The share name needs 18 bytes with its terminator.
    char tiny[8] = "x";
    EXPECT_EQ(FindNetwork(drive, sizeof drive, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "x");
}

TEST_F(NetDriveTest, ShareToDrive) {
    // Slash direction, letter case, missing leading slashes and trailing colons must not affect
    // the match.
    struct {
        const char* share;
        const char* drive;
    } cases[] = {
        {"\\\\server\\Org Data", "F:"},
        {"//SERVER/org data", "F:"},
        {"server/Org Data::", "F:"},
        {"filer:/export/db", "N:"},
    };
    for (auto c : cases) {
        char drive[4] = "";
        char share[261];
        std::strcpy(share, c.share);
        EXPECT_EQ(FindNetwork(drive, sizeof drive, share, sizeof share), 1) << c.share;
        EXPECT_STREQ(drive, c.drive) << c.share;
    }
    // A local drive is never offered, even for its own device name.
    char drive[4] = "";
    // This device is mounted at /mnt/local, which CV_DRIVE_C names, so matching on the device
    // alone would give C:.
    char share[261] = "/dev/vdb1";
    EXPECT_EQ(FindNetwork(drive, sizeof drive, share, sizeof share), 0);
    EXPECT_STREQ(drive, "");
}

} // namespace
