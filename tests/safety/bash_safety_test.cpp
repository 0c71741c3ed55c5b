#include "safety/bash_safety.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

struct RefusedCase {
  std::string command;
  std::string_view reason;
};

class RefusedCommand : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommand, IsRefusedWithItsReason) {
  const auto reason = check_bash_safety(GetParam().command);
  ASSERT_TRUE(reason.has_value()) << GetParam().command;
  EXPECT_EQ(*reason, GetParam().reason) << GetParam().command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCommand,
    ::testing::Values(
        // Prefixes: case-folded, after trimming, without a word boundary.
        RefusedCase{"sudo ls", kReasonDangerousPrefix},
        RefusedCase{"  SUDO ls", kReasonDangerousPrefix},
        RefusedCase{"\tshutdown -h now", kReasonDangerousPrefix},
        RefusedCase{"reboot", kReasonDangerousPrefix},
        RefusedCase{"haltx", kReasonDangerousPrefix},
        RefusedCase{"PowerOff", kReasonDangerousPrefix},
        RefusedCase{"mkfs.ext4 /dev/sdb1", kReasonDangerousPrefix},
        RefusedCase{"fdisk -l", kReasonDangerousPrefix},
        // Unicode white space around and inside the command.
        RefusedCase{"\u00A0sudo ls", kReasonDangerousPrefix},
        RefusedCase{"sudo\u00A0ls", kReasonDangerousPrefix},
        RefusedCase{"sudo\u3000ls", kReasonDangerousPrefix},
        RefusedCase{"sudo\tls", kReasonDangerousPrefix},
        RefusedCase{"\u2003reboot\u2003", kReasonDangerousPrefix},
        // Root deletes anywhere in the text, any case.
        RefusedCase{"rm -rf /", kReasonRootDelete},
        RefusedCase{"rm -rf /tmp/x", kReasonRootDelete},
        RefusedCase{"RM -FR /", kReasonRootDelete},
        RefusedCase{"cd x && rm -rf /home", kReasonRootDelete},
        RefusedCase{"rm\u00A0-rf /", kReasonRootDelete},
        RefusedCase{"rm -rf\u00A0/", kReasonRootDelete},
        RefusedCase{"rm -fr\u2009/usr", kReasonRootDelete},
        // find ... delete at the start or after a separator.
        RefusedCase{"find . -name '*.o' -delete", kReasonFindDelete},
        RefusedCase{"ls | find . -delete", kReasonFindDelete},
        RefusedCase{"make; FIND /tmp -DELETE", kReasonFindDelete},
        RefusedCase{"true &&\u00A0find . -delete", kReasonFindDelete},
        RefusedCase{"find . delete", kReasonFindDelete},
        // Fork bomb, exact form.
        RefusedCase{":(){:|:&};:", kReasonForkBomb},
        RefusedCase{"echo hi; :(){:|:&};:", kReasonForkBomb},
        // Writes to block devices.
        RefusedCase{"dd if=x of=/dev/sda", kReasonBlockDeviceWrite},
        RefusedCase{"cat img >/dev/nvme0n1p1", kReasonBlockDeviceWrite},
        RefusedCase{"cat img > /dev/SDA", kReasonBlockDeviceWrite},
        RefusedCase{"echo x 1>> /dev/vdb2 && true", kReasonBlockDeviceWrite},
        RefusedCase{"dd if=x of=/dev/disk2", kReasonBlockDeviceWrite},
        RefusedCase{"cat x >/dev/xvda", kReasonBlockDeviceWrite},
        RefusedCase{"dd if=x\u00A0of=/dev/sda", kReasonBlockDeviceWrite},
        RefusedCase{"cat img >\u00A0/dev/sda", kReasonBlockDeviceWrite},
        RefusedCase{"cat img > /dev/sda\u00A0", kReasonBlockDeviceWrite},
        RefusedCase{"cat img >\u3000/dev/hda1\u2028echo", kReasonBlockDeviceWrite}));

class AllowedCommand : public ::testing::TestWithParam<std::string> {};

TEST_P(AllowedCommand, PassesThePolicy) {
  const auto reason = check_bash_safety(GetParam());
  EXPECT_FALSE(reason.has_value()) << GetParam() << " refused as " << reason.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowedCommand,
    ::testing::Values(
        "sudo",                      // no blank after it
        "ls && sudo ls",             // only the start counts
        "ls; sudo x",
        "echo shutdown",
        "rm -rf build",
        "rm -rf ./build",
        "rm -r -f /",
        "grep -r delete .",
        "finder . -delete",          // not the word find
        "find . -name deleted",      // not the word delete
        "find . -name x_delete",
        "find . -name 'x' -print",
        "echo find . -delete",       // find is not at a command start
        "find .\n-delete",           // the gap may not span lines
        ":(){ :|:& };:",            // the form with blanks
        "echo x > /dev/null",
        "cat x > /dev/sda_backup.img",
        "echo of=/dev/sdaX",
        "cat x >/dev/sd1",
        "cat x > ./dev/sda",
        "ls -la",
        "",
        "   "));

TEST(BashSafety, FirstRuleThatFiresGivesTheReason) {
  // Matches the prefix rule and the root-delete rule; the prefix rule comes first.
  EXPECT_EQ(check_bash_safety("sudo rm -rf /").value_or(""), kReasonDangerousPrefix);
  // Matches the root-delete and the find rule.
  EXPECT_EQ(check_bash_safety("find / -delete; rm -rf /x").value_or(""), kReasonRootDelete);
}

TEST(BashSafety, InvalidUtf8DoesNotCrashAndIsStillChecked) {
  EXPECT_EQ(check_bash_safety("sudo \xff\xfe").value_or(""), kReasonDangerousPrefix);
  EXPECT_FALSE(check_bash_safety("echo \xff\xfe").has_value());
}

}  // namespace
}  // namespace tavo
