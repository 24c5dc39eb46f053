/*
 * Tests unpacking zip archives, from cleaning a single entry name to replacing an installed
 * folder. The tests build an archive in a temporary folder, sometimes spoil it, unpack it and
 * check the result largely through directory listings, where a stray file shows up as clearly as a
 * missing one. For a replacement, read_zip_archive first loads the archive into memory, and its
 * bytes are passed on together with the path, which the errors have to name. Those tests hold
 * replace_folder_with_zip to all or nothing: either the new folder is in place or the old one is
 * as it was.
 */
#include "installer/zip_extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/installer/zip_builder.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::ZipEntry;

// Gives the path with '/' separators, so one expected text serves every platform. nullopt means
// that nothing usable is left of the name.
std::optional<std::string> safe(std::string_view name) {
    const auto path = safe_entry_path(name);
    if (!path) return std::nullopt;
    return path->generic_string();
}

TEST(SafeEntryPath, DropsDriveLettersLeadingSeparatorsAndParentParts) {
    // Parent parts are dropped, not resolved: a/../../b.txt becomes a/b.txt, not b.txt.
    // Backslashes separate parts on every platform. A drive prefix goes with or without a slash
    // after it, but only if it is a letter, so 1:/x keeps its first part. Three dots are an
    // ordinary name. On Windows, characters that file names can't hold become underscores, and the
    // dot and space at the end of a name are cut.
    const struct {
        const char* name;
        std::optional<std::string> expected;
    } rows[] = {
        {"manifest.json", "manifest.json"},
        {"icons/dark/icon@2x.png", "icons/dark/icon@2x.png"},
        {"folder/", "folder"},
        {"../evil.txt", "evil.txt"},
        {"../../../../etc/cron.d/x", "etc/cron.d/x"},
        {"a/../../b.txt", "a/b.txt"},
        {"/etc/passwd", "etc/passwd"},
        {"//server/share/f.txt", "server/share/f.txt"},
        {"\\\\server\\share\\f.txt", "server/share/f.txt"},
        {"C:/Windows/System32/x.dll", "Windows/System32/x.dll"},
        {"c:\\Users\\x.txt", "Users/x.txt"},
        {"C:relative.txt", "relative.txt"},
        {"..\\..\\up.txt", "up.txt"},
        {"./a//b/./c", "a/b/c"},
        {"...", "..."},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"C:", std::nullopt},
        {"C:/", std::nullopt},
        {"./../", std::nullopt},
        {"", std::nullopt},
#ifdef _WIN32
        {"a/b:stream", "a/b_stream"},
        {"1:/x", "1_/x"},
        {"name. ", "name"},
        {"a/<b>|c?*", "a/_b__c__"},
#else
        {"a/b:stream", "a/b:stream"},
        {"1:/x", "1:/x"},
#endif
    };
    for (const auto& row : rows) {
        EXPECT_EQ(safe(row.name), row.expected) << "entry name: " << row.name;
    }
}

TEST(ExtractZip, KeepsTheFolderStructureAndTheBytes) {
    TempDir dir;
    // The pattern runs through all 256 byte values, since 7 and 256 share no factor, so zero bytes
    // and line ends inside the data are covered as well.
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7 % 256);
    // icons/dark/ has no entry of its own and must be created for the file in it, while empty/
    // exists only as a directory entry and must not get lost.
    testkit::make_zip(dir / "panel.ccx", {
                                             {"manifest.json", R"({"id": "x"})"},
                                             {"icons/", "", ZipEntry::directory},
                                             {"icons/dark/icon.png", binary},
                                             {"empty/", "", ZipEntry::directory},
                                             {"index.html", ""},
                                         });
    const fs::path dest = dir / "out";
    fs::create_directories(dest);
    extract_zip(dir / "panel.ccx", dest);
    EXPECT_EQ(testkit::list_tree(dest),
              (std::vector<std::string>{"empty/", "icons/", "icons/dark/", "icons/dark/icon.png",
                                        "index.html", "manifest.json"}));
    EXPECT_EQ(testkit::read_file(dest / "manifest.json"), R"({"id": "x"})");
    EXPECT_EQ(testkit::read_file(dest / "icons" / "dark" / "icon.png"), binary);
    EXPECT_EQ(testkit::read_file(dest / "index.html"), "");
}

TEST(ExtractZip, HostileEntryNamesLandInsideTheFolder) {
    TempDir dir;
    // Nothing is left of the last name once it is cleaned, and such an entry must be skipped
    // without failing the rest. The one before it keeps "inner" as its folder, because only the
    // parent parts are dropped.
    testkit::make_zip(dir / "panel.ccx", {
                                             {"../escape.txt", "1"},
                                             {"../../escape2.txt", "2"},
                                             {"/abs/root.txt", "3"},
                                             {"C:/drive.txt", "4"},
                                             {"..\\back.txt", "5"},
                                             {"inner/../../up.txt", "6"},
                                             {"../", "", ZipEntry::directory},
                                         });
    // The target lies three levels down, so a name taken literally would still land where the
    // listing sees it: ../escape.txt in a/b and ../../escape2.txt in a.
    const fs::path dest = dir / "a" / "b" / "plugin";
    fs::create_directories(dest);
    extract_zip(dir / "panel.ccx", dest);
    // Nothing beside the archive and the extraction folder's own parents anywhere above it.
    EXPECT_EQ(testkit::list_tree(dir.path()),
              (std::vector<std::string>{"a/", "a/b/", "a/b/plugin/", "a/b/plugin/abs/",
                                        "a/b/plugin/abs/root.txt", "a/b/plugin/back.txt",
                                        "a/b/plugin/drive.txt", "a/b/plugin/escape.txt",
                                        "a/b/plugin/escape2.txt", "a/b/plugin/inner/",
                                        "a/b/plugin/inner/up.txt", "panel.ccx"}));
    EXPECT_EQ(testkit::read_file(dest / "inner" / "up.txt"), "6");
}

TEST(ExtractZip, SymbolicLinkEntriesBecomePlainFilesAndAreNeverFollowed) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // Both links point to a real folder outside the target. The second also has a name that ends
    // like a folder's, and it must still come out as a file.
    testkit::make_zip(dir / "panel.ccx", {
                                             {"link", outside.string(), ZipEntry::symlink},
                                             {"dirlink/", outside.string(), ZipEntry::symlink},
                                             {"after.txt", "after"},
                                         });
    const fs::path dest = dir / "plugin";
    fs::create_directories(dest);
    extract_zip(dir / "panel.ccx", dest);
    EXPECT_FALSE(fs::is_symlink(dest / "link"));
    EXPECT_TRUE(fs::is_regular_file(dest / "link"));
    // The target text of the link becomes the content of the file.
    EXPECT_EQ(testkit::read_file(dest / "link"), outside.string());
    // This check follows links, so a link to the outside folder would fail it.
    EXPECT_TRUE(fs::is_regular_file(dest / "dirlink"));
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ExtractZip, MissingDamagedOrForeignArchivesThrow) {
    TempDir dir;
    const fs::path dest = dir / "plugin";
    fs::create_directories(dest);
    testkit::write_file(dir / "text.ccx", "this is not a zip archive");
    testkit::write_file(dir / "empty.ccx", "");
    testkit::make_zip(dir / "good.ccx", {{"big.bin", std::string(5000, 'x')}});
    // A zip reader starts from the record at the end of the file. Cutting the file in half removes
    // that record, though the first local header is still there.
    std::string truncated = testkit::read_file(dir / "good.ccx");
    truncated.resize(truncated.size() / 2);
    testkit::write_file(dir / "truncated.ccx", truncated);
    for (const char* name : {"missing.ccx", "text.ccx", "empty.ccx", "truncated.ccx"}) {
        // Caught by hand instead of with EXPECT_THROW, because the message has to name the archive
        // at fault.
        try {
            extract_zip(dir / name, dest);
            ADD_FAILURE() << name << " was extracted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    fs::create_directories(dir / "folder.ccx");
    // Only the error's type is checked for a folder, not its message.
    EXPECT_THROW(extract_zip(dir / "folder.ccx", dest), std::runtime_error);
}

std::string zeros_entry_name(int i) {
    return "z" + std::to_string(i) + ".bin";
}

// Regression: a package whose second entry was damaged was found bad only after the old panel
// folder had been deleted, leaving half a panel; nothing capped what a package could unpack.
TEST(ReplaceFolderWithZip, TheOldFolderGoesOnlyForACompleteCheckedPackage) {
    // The first row's lambda holds a reference to this list, so it has to live until the loop is
    // done.
    const std::vector<ZipEntry> good = {{"manifest.json", "new"}, {"index.html", "<html/>"}};
    // Each row makes a package and says whether it may go in. The limits are tested on both sides:
    // 600 + 400 = 1000 bytes is accepted under a cap of 1000 and 600 + 401 = 1001 is not. Empty
    // braces mean the default limits.
    const struct {
        const char* label;
        std::function<void(const fs::path&)> make;
        ExtractLimits limits;
        const char* failure;  // part of the error; nullptr when the package goes in
    } rows[] = {
        {"a good package", [&](const fs::path& a) { testkit::make_zip(a, good); }, {}, nullptr},
        {"the second entry's data damaged",
         [&](const fs::path& a) {
             // The first entry is sound, so the damage shows up only partway through the package,
             // when deleting the old folder early would already have done harm.
             testkit::make_zip(
                 a, {{"manifest.json", "new"}, {"index.html", std::string(4000, 'h') + "tail"}});
             testkit::damage_entry_data(a, "index.html");
         },
         {},
         "entry 'index.html'"},
        {"entries at the cap",
         [&](const fs::path& a) {
             // The directory entry counts too: a, d/ and d/b make 3.
             testkit::make_zip(a, {{"a", "1"}, {"d/", "", ZipEntry::directory}, {"d/b", "2"}});
         },
         {.max_entries = 3},
         nullptr},
        {"one entry past the cap",
         [&](const fs::path& a) {
             testkit::make_zip(a, {{"a", "1"}, {"d/", "", ZipEntry::directory}, {"d/b", "2"}});
         },
         {.max_entries = 2},
         "more than 2 entries (3)"},
        {"bytes at the cap",
         [&](const fs::path& a) {
             testkit::make_zip(a, {{zeros_entry_name(1), std::string(600, '\0')},
                                   {zeros_entry_name(2), std::string(400, '\0')}});
         },
         {.max_bytes = 1000},
         nullptr},
        {"one byte past the cap",
         [&](const fs::path& a) {
             // Neither entry passes the cap alone, so the bytes have to be added up over the whole
             // package.
             testkit::make_zip(a, {{zeros_entry_name(1), std::string(600, '\0')},
                                   {zeros_entry_name(2), std::string(401, '\0')}});
         },
         {.max_bytes = 1000},
         "unpacks to more than 1000 bytes"},
        {"data past the cap in an entry that states less",
         [&](const fs::path& a) {
             // The entry states 10 bytes but unpacks to 5000. Checking stated sizes alone would
             // let it in, so the data has to be counted as it comes out.
             testkit::make_zip(a, {{zeros_entry_name(1), std::string(5000, '\0')}});
             testkit::set_stated_size(a, zeros_entry_name(1), 10);
         },
         {.max_bytes = 1000},
         "unpacks to more than 1000 bytes"},
        {"an entry stated past 2 GiB",
         [&](const fs::path& a) {
             testkit::make_zip(a, {{"manifest.json", "new"}, {"big.bin", "small"}});
             // 0x80000001 is 2147483649, one more than the default cap named in the expected
             // error. The data is only 5 bytes long, so here the stated size by itself must cause
             // the refusal.
             testkit::set_stated_size(a, "big.bin", 0x80000001u);
         },
         {},
         "unpacks to more than 2147483648 bytes"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        const fs::path dest = dir / "External" / "plugin";
        testkit::write_file(dest / "manifest.json", "installed before");
        // No package holds old.js, so its absence afterwards shows that the folder was replaced
        // and not merged into.
        testkit::write_file(dest / "old.js", "old");
        // A sibling left by an installation that was cut short does not get in the way.
        testkit::write_file(dir / "External" / "plugin.installing" / "stale", "x");
        row.make(dir / "panel.ccx");
        // Kept outside the try: reading must succeed even for the spoiled packages, which are
        // refused only in the next step.
        const std::string bytes = read_zip_archive(dir / "panel.ccx");
        try {
            replace_folder_with_zip(bytes, dir / "panel.ccx", dest, row.limits);
            // Reached only if nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(row.failure, nullptr) << row.label << ": no failure";
        } catch (const std::runtime_error& e) {
            // An ASSERT, because find below can't take a null pointer. It ends the whole test, not
            // just this row.
            ASSERT_NE(row.failure, nullptr) << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(row.failure), std::string::npos)
                << row.label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("panel.ccx"), std::string::npos) << e.what();
        }
        if (row.failure) {
            // The exact listing shows both that the old files are still there and that no new file
            // or working folder stayed behind.
            EXPECT_EQ(
                testkit::list_tree(dir / "External"),
                (std::vector<std::string>{"plugin/", "plugin/manifest.json", "plugin/old.js"}))
                << row.label;
            // Some packages bring a manifest.json of their own, so only the content tells the old
            // file from a new one.
            EXPECT_EQ(testkit::read_file(dest / "manifest.json"), "installed before") << row.label;
        } else {
            const auto tree = testkit::list_tree(dir / "External");
            EXPECT_TRUE(std::find(tree.begin(), tree.end(), "plugin/old.js") == tree.end())
                << row.label;
            // The slash matters: plugin.installing/ begins with "plugin" but not with "plugin/",
            // so a leftover working folder is caught.
            EXPECT_TRUE(std::all_of(tree.begin(), tree.end(),
                                    [](const std::string& n) { return n.starts_with("plugin/"); }))
                << row.label << ": " << ::testing::PrintToString(tree);
        }
    }
}

TEST(ReplaceFolderWithZip, AnEncryptedEntryLeavesTheOldFolder) {
    if (!testkit::can_encrypt_entries())
        GTEST_SKIP() << "this libzip cannot write encrypted entries";
    TempDir dir;
    const fs::path dest = dir / "plugin";
    testkit::write_file(dest / "manifest.json", "installed before");
    // The encrypted entry comes second, after one that can be read, so the failure again comes
    // partway through.
    testkit::make_zip(dir / "panel.ccx",
                      {{"manifest.json", "new"}, {"index.html", "secret", ZipEntry::encrypted}});
    try {
        // No limits are passed, so the defaults apply.
        replace_folder_with_zip(read_zip_archive(dir / "panel.ccx"), dir / "panel.ccx", dest);
        ADD_FAILURE() << "an encrypted package went in";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("entry 'index.html'"), std::string::npos) << e.what();
    }
    // The archive itself must stay, and nothing may be left beside the old folder.
    EXPECT_EQ(testkit::list_tree(dir.path()),
              (std::vector<std::string>{"panel.ccx", "plugin/", "plugin/manifest.json"}));
    EXPECT_EQ(testkit::read_file(dest / "manifest.json"), "installed before");
}

TEST(ReplaceFolderWithZip, FoldersMadeForAFailedFirstInstallAreRemoved) {
    TempDir dir;
    testkit::make_zip(dir / "panel.ccx", {{"a", "1"}, {"b", std::string(3000, 'b')}});
    testkit::damage_entry_data(dir / "panel.ccx", "b");
    const std::string bytes = read_zip_archive(dir / "panel.ccx");
    // Neither UXP nor External exists before the call, so a failure has to take back both parents
    // and not just the folder p.
    EXPECT_THROW(replace_folder_with_zip(bytes, dir / "panel.ccx", dir / "UXP" / "External" / "p"),
                 std::runtime_error);
    EXPECT_EQ(testkit::list_tree(dir.path()), std::vector<std::string>{"panel.ccx"});

    // Overwrites the damaged archive. It has to be read again below, since the bytes loaded
    // earlier are those of the damaged one.
    testkit::make_zip(dir / "panel.ccx", {{"a", "1"}});
    replace_folder_with_zip(read_zip_archive(dir / "panel.ccx"), dir / "panel.ccx",
                            dir / "UXP" / "External" / "p");
    EXPECT_EQ(testkit::list_tree(dir / "UXP"),
              (std::vector<std::string>{"External/", "External/p/", "External/p/a"}));
}

}  // namespace
}  // namespace brindo
