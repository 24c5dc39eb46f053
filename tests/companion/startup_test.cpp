/*
 * Checks the two startup decisions, which search path a packaged program uses and when the
 * autostart entry is rewritten. The functions take the path, separator and stored value as
 * arguments, so Windows forms are tested on any platform.
 */
#include "companion/startup.hpp"

#include <gtest/gtest.h>

#include "tests/support/clips.hpp"

namespace brindo {
namespace {
using os::StoredValue;
using testkit::TempDir;

TEST(Startup, PackagedEncoderFolderGoesFirstOnThePath) {
    TempDir package;
    const auto support = package / "_internal";
    // Without the encoder folder, or in a development build, nothing changes.
    EXPECT_FALSE(packaged_search_path(true, support, "/usr/bin", ':'));
    // Creating the folder between the two refusals gives each a single cause: first the missing
    // folder, then the false flag.
    std::filesystem::create_directories(support / "bin");
    EXPECT_FALSE(packaged_search_path(false, support, "/usr/bin", ':'));

    const std::string bin = (support / "bin").string();
    EXPECT_EQ(packaged_search_path(true, support, "/usr/bin:/bin", ':'), bin + ":/usr/bin:/bin");
    // A null old path counts as empty, yet the separator stays.
    EXPECT_EQ(packaged_search_path(true, support, nullptr, ':'), bin + ":");
    EXPECT_EQ(packaged_search_path(true, support, "C:\\x", ';'), bin + ";C:\\x");
    EXPECT_EQ(package_support_dir("/opt/Talvora Brindo/TalvoraBrindoCompanion"),
              "/opt/Talvora Brindo/_internal");
}

TEST(Startup, AutostartWritesOnlyWhenTheValueDiffers) {
    const std::string exe = "C:\\Users\\Ana Ruiz\\AppData\\Local\\TalvoraBrindo\\Companion.exe";
    const struct {
        StoredValue stored;
        bool write;
    } rows[] = {
        {{StoredValue::absent, ""}, true},
        {{StoredValue::holds_text, exe}, false},
        {{StoredValue::holds_text, "C:\\old\\Companion.exe"}, true},
        {{StoredValue::holds_text,
          "c:\\users\\ana ruiz\\appdata\\local\\talvorabrindo\\companion.exe"},
         true},
        {{StoredValue::holds_text, "\"" + exe + "\""}, true},
        {{StoredValue::not_text, ""}, true},
        {{StoredValue::unreadable, ""}, false},
    };
    // The comparison is exact, so different case or added quotes cause a write. An unreadable
    // value is left alone, unlike an absent one.
    for (const auto& row : rows) {
        EXPECT_EQ(autostart_needs_write(row.stored, exe), row.write) << row.stored.text;
    }
}

}  // namespace
}  // namespace brindo
