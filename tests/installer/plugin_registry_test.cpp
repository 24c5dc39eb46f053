/*
 * Checks how our entry is merged into the JSON list of installed plugins, first on text and then
 * on real files. The text tests go through updated(), which chains reading, merging and writing,
 * and they compare whole strings, so member order, spacing and escapes count as much as content.
 * Input without a usable plugin list gives way to a registry with just our entry, while bytes that
 * aren't UTF-8, or a list item that isn't an object, must throw. The last two tests call
 * register_plugin_in on a temporary folder and look at the file and at what lies beside it.
 */
#include "installer/plugin_registry.hpp"

#include <gtest/gtest.h>

#include "installer/windows_installer_entry.hpp"
#include "tests/installer/registry_texts.hpp"
#include "tests/installer/zip_builder.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

using testkit::ENTRY;
using testkit::ONLY_OURS;

// Runs the whole text path in memory. nullopt stands for a missing file, and an exception from
// reading or merging passes through to the caller, which the error test relies on.
std::string updated(const std::optional<std::string>& bytes) {
    return registry_text(registry_with_entry(read_registry(bytes), plugin_entry()));
}

TEST(PluginRegistry, EntryHasTheExactMembersInOrder) {
    EXPECT_EQ(registry_text(plugin_entry()), ENTRY);
}

TEST(PluginRegistry, UnusableOrMissingRegistriesBecomeOnlyOurEntry) {
    // The rows go from no file and broken JSON, through valid JSON that isn't an object, to
    // objects whose "plugins" is absent or not an array. In that last group the member "other" is
    // lost too, although members beside a real "plugins" array are kept.
    const std::optional<std::string> rows[] = {
        std::nullopt,
        "",
        "not json",
        R"({"plugins": [)",
        "[]",
        R"([{"plugins": []}])",
        R"("text")",
        "42",
        "null",
        "{}",
        R"({"other": 1})",
        R"({"plugins": {}})",
        R"({"plugins": "x"})",
        R"({"plugins": null})",
        R"({"plugins": []} trailing)",
    };
    for (const auto& row : rows) {
        EXPECT_EQ(updated(row), ONLY_OURS) << (row ? *row : "(no file)");
    }
}

// Regression: a registry nested 20,000 levels deep was parsed whole, and copying or writing it
// back then ran out of stack. Past 64 levels a file now counts as unusable, like one that is
// not JSON.
TEST(PluginRegistry, TooDeepRegistriesCountAsUnusable) {
    // The outer object is a level itself, so 63 brackets inside make 64 in all, the deepest that
    // is kept, and 64 make 65, which is refused.
    const auto with_member = [](int levels_inside) {
        return R"({"plugins": [], "x": )" + std::string(levels_inside, '[') +
               std::string(levels_inside, ']') + "}";
    };
    // The last row is both too deep and cut off: its brackets are never closed, so it can't be
    // parsed to the end at any depth limit.
    const struct {
        const char* label;
        std::string in;
        std::string out;
    } rows[] = {
        {"64 levels in all are kept", with_member(63),
         R"({"plugins": [)" + ENTRY + R"(], "x": )" + std::string(63, '[') + std::string(63, ']') +
             "}"},
        {"65 levels", with_member(64), ONLY_OURS},
        {"20,000 levels", with_member(19999), ONLY_OURS},
        {"20,000 levels never closed", R"({"plugins": [)" + std::string(20000, '['), ONLY_OURS},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(updated(row.in), row.out) << row.label;
    }
}

TEST(PluginRegistry, OtherPluginsAndMembersSurviveInOrder) {
    // In the first row our entry moves from the middle of the list to its end, and
    // 18446744073709551615, the largest unsigned 64-bit number, keeps every digit, which a double
    // could not. In the second, 1.50 becomes 1.5, 1E3 becomes 1000.0, and raw UTF-8 becomes ASCII
    // escapes, with a surrogate pair for the emoji. In the third, ids are compared whole, so the
    // longer id that merely begins with ours stays, as does the entry whose id is the number 7.
    const struct {
        const char* label;
        std::string in;
        std::string out;
    } rows[] = {
        {"already in the file's form: other parts byte for byte",
         R"({"version": 1, "plugins": [{"pluginId": "com.other.a", "name": "Caf\u00e9", )"
         R"("n": 1.5, "big": 18446744073709551615, "neg": -42, "e": 1e-07, "flag": true, )"
         R"("nil": null, "list": [1, 2.25, {"x": []}]}, )" +
             ENTRY + R"(, {"name": "no id"}], "zeta": {}, "alpha": [true]})",
         R"({"version": 1, "plugins": [{"pluginId": "com.other.a", "name": "Caf\u00e9", )"
         R"("n": 1.5, "big": 18446744073709551615, "neg": -42, "e": 1e-07, "flag": true, )"
         R"("nil": null, "list": [1, 2.25, {"x": []}]}, {"name": "no id"}, )" +
             ENTRY + R"(], "zeta": {}, "alpha": [true]})"},
        {"other writers' spacing and raw UTF-8 come out in the file's form",
         "{\"plugins\":[{\"pluginId\":\"com.other.b\",\"emoji\":\"\xF0\x9F\x98\x80 \xC3\xB1\","
         "\"n\":1.50,\"m\":2.0,\"big\":1E3,\"esc\":\"a\\/b\\u0041\\n\"}],\"z\":0}",
         R"({"plugins": [{"pluginId": "com.other.b", "emoji": "\ud83d\ude00 \u00f1", )"
         R"("n": 1.5, "m": 2.0, "big": 1000.0, "esc": "a/bA\n"}, )" +
             ENTRY + R"(], "z": 0})"},
        {"every entry with our id goes, ours comes last once",
         R"({"plugins": [{"pluginId": "com.talvorabrindo.premiere", "status": "disabled"}, )"
         R"({"pluginId": "com.other.c"}, {"pluginId": "com.talvorabrindo.premiere"}, )"
         R"({"pluginId": "com.talvorabrindo.premiere.other"}, {"pluginId": 7}]})",
         R"({"plugins": [{"pluginId": "com.other.c"}, )"
         R"({"pluginId": "com.talvorabrindo.premiere.other"}, {"pluginId": 7}, )" +
             ENTRY + "]}"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(updated(row.in), row.out) << row.label;
    }
}

TEST(PluginRegistry, NotUtf8OrAnEntryThatIsNotAnObjectIsAnError) {
    // Starting afresh on these would throw away entries such as com.other, so they are errors,
    // unlike the unusable texts above. A lone E9 byte followed by a quote is not valid UTF-8, and
    // FF never occurs in it.
    const std::string rows[] = {
        "{\"plugins\": [{\"pluginId\": \"com.other\", \"name\": \"Caf\xE9\"}]}",  // Latin-1
        "\xFF\xFE{}",
        R"({"plugins": [1]})",
        R"({"plugins": [{"pluginId": "com.other"}, "text"]})",
        R"({"plugins": [null]})",
        R"({"plugins": [[]]})",
    };
    for (const auto& row : rows) {
        EXPECT_THROW(updated(row), std::runtime_error) << row;
    }
}

TEST(PluginRegistry, FileIsCreatedWithItsFolderOnOneLine) {
    TempDir dir;
    const fs::path file = dir / "UXP" / "PluginsInfo" / "v1" / "premierepro.json";
    // None of the three folders exists yet, so the call has to create them.
    register_plugin_in(file, plugin_entry());
    EXPECT_EQ(read_file(file), ONLY_OURS);
    // A second registration must give the same bytes: the entry already there is replaced, not
    // joined by a copy.
    register_plugin_in(file, plugin_entry());
    EXPECT_EQ(read_file(file), ONLY_OURS);
    // The full listing would also show a temporary file left beside the registry.
    EXPECT_EQ(testkit::list_tree(file.parent_path()), std::vector<std::string>{"premierepro.json"});
}

TEST(PluginRegistry, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    const fs::path file = dir / "premierepro.json";
    // The 3 is not an object, so the merge throws, and the old bytes must still be there
    // afterwards.
    const std::string old = R"({"plugins": [{"pluginId": "com.other"}, 3]})";
    write_file(file, old);
    EXPECT_THROW(register_plugin_in(file, plugin_entry()), std::runtime_error);
    EXPECT_EQ(read_file(file), old);

    // A folder in the file's place can't be replaced; nothing is left beside it.
    fs::remove(file);
    fs::create_directories(file / "inside");
    // Any standard exception will do here, while the bad content above must give a runtime_error.
    EXPECT_THROW(register_plugin_in(file, plugin_entry()), std::exception);
    EXPECT_EQ(testkit::list_tree(dir.path()),
              (std::vector<std::string>{"premierepro.json/", "premierepro.json/inside/"}));
}

}  // namespace
}  // namespace brindo
