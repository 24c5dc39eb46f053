/*
 * Checks merge_copy_folder against real folders under a temporary directory. Each test builds a
 * source tree with write_file, runs the copy and inspects the disk or the exception. Together they
 * fix the merge contract: source files replace those at the same path and carry their modification
 * times over, files found just in the destination stay, missing destination folders are created,
 * and failures arrive as fs::filesystem_error.
 */
#include "installer/folder_copy.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/installer/zip_builder.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

TEST(MergeCopyFolder, CreatesOverwritesWithTimestampsAndKeepsExtraFiles) {
    TempDir dir;
    const fs::path src = dir / "src";
    const fs::path dst = dir / "dst";
    write_file(src / "TalvoraBrindoCompanion.exe", "new program");
    write_file(src / "_internal" / "bin" / "ffmpeg.exe", "new encoder");
    write_file(src / "_internal" / "lib" / "added.dll", "added");
    fs::create_directories(src / "empty");
    // The old text is longer than its replacement, so a copy that wrote over it without truncating
    // would leave a tail and fail the content check.
    write_file(dst / "TalvoraBrindoCompanion.exe", "old program, longer than the new one");
    write_file(dst / "_internal" / "bin" / "ffmpeg.exe", "old encoder");
    write_file(dst / "_internal" / "old.dll", "left from an older version");
    write_file(dst / "settings.txt", "kept");

    // A source time well in the past, so a copy stamped "now" could not pass for it.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(src / "TalvoraBrindoCompanion.exe", old_time);
    fs::last_write_time(src / "_internal" / "bin" / "ffmpeg.exe", old_time);

    merge_copy_folder(src, dst);

    // "empty/" has to be in the list as well, so folders are copied in their own right and not
    // merely as parents of files.
    EXPECT_EQ(testkit::list_tree(dst),
              (std::vector<std::string>{"TalvoraBrindoCompanion.exe", "_internal/",
                                        "_internal/bin/", "_internal/bin/ffmpeg.exe",
                                        "_internal/lib/", "_internal/lib/added.dll",
                                        "_internal/old.dll", "empty/", "settings.txt"}));
    EXPECT_EQ(read_file(dst / "TalvoraBrindoCompanion.exe"), "new program");
    EXPECT_EQ(read_file(dst / "_internal" / "bin" / "ffmpeg.exe"), "new encoder");
    EXPECT_EQ(read_file(dst / "_internal" / "lib" / "added.dll"), "added");
    EXPECT_EQ(read_file(dst / "_internal" / "old.dll"), "left from an older version");
    EXPECT_EQ(read_file(dst / "settings.txt"), "kept");
    EXPECT_EQ(fs::last_write_time(dst / "TalvoraBrindoCompanion.exe"), old_time);
    EXPECT_EQ(fs::last_write_time(dst / "_internal" / "bin" / "ffmpeg.exe"), old_time);
    // The source is read, never changed.
    EXPECT_EQ(read_file(src / "TalvoraBrindoCompanion.exe"), "new program");
}

TEST(MergeCopyFolder, CreatesTheDestinationWithItsParents) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", "a");
    merge_copy_folder(dir / "src", dir / "x" / "y" / "dst");
    EXPECT_EQ(read_file(dir / "x" / "y" / "dst" / "a.txt"), "a");
}

TEST(MergeCopyFolder, MissingSourceOrBlockedTargetThrows) {
    TempDir dir;
    EXPECT_THROW(merge_copy_folder(dir / "missing", dir / "dst"), fs::filesystem_error);
    // The missing source has to be noticed before the destination is created, or a failed copy
    // would leave an empty folder behind.
    EXPECT_FALSE(fs::exists(dir / "dst"));

    // A folder where the source has a file cannot be overwritten.
    write_file(dir / "src" / "a.txt", "a");
    fs::create_directories(dir / "dst" / "a.txt");
    EXPECT_THROW(merge_copy_folder(dir / "src", dir / "dst"), fs::filesystem_error);
}

}  // namespace
}  // namespace brindo
