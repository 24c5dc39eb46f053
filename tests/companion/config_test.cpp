#include "companion/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/clips.hpp"

namespace brindo {
namespace {
using testkit::TempDir;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Config, FolderRules) {
    EXPECT_EQ(config_dir_for(false, "/x/Roaming", "/home/u"), "/x/Roaming/VimbalAI");
    EXPECT_EQ(config_dir_for(false, nullptr, "/home/u"), "/home/u/VimbalAI");
    EXPECT_EQ(config_dir_for(true, "/ignored", "/Users/u"),
              "/Users/u/Library/Application Support/VimbalAI");
    // Tests run with HOME pointing to their private home.
    EXPECT_EQ(CONFIG_PATH().filename(), "config.json");
    EXPECT_EQ(CONFIG_DIR().filename(), "VimbalAI");
}

TEST(Config, FirstSetCreatesFolderAndFileWithOnlyThatKey) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "config.json";
    EXPECT_EQ(load_config(path), Json::object());
    EXPECT_FALSE(get_activation_code(path));
    EXPECT_EQ(get_language(path), "es");
    set_activation_code("ABC", path);
    EXPECT_EQ(read_file(path), "{\n  \"activationCode\": \"ABC\"\n}");
    set_language("en", path);
    EXPECT_EQ(read_file(path), "{\n  \"activationCode\": \"ABC\",\n  \"language\": \"en\"\n}");
    // Nothing but the settings file is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(Config, EmptyObjectAndUnusableFiles) {
    TempDir dir;
    const auto path = dir / "config.json";
    save_config(Json::object(), path);
    EXPECT_EQ(read_file(path), "{}");

    std::ofstream(path) << "[1, 2]";
    EXPECT_THROW(get_activation_code(path), ConfigError);
    EXPECT_THROW(set_activation_code("x", path), ConfigError);
    EXPECT_EQ(read_file(path), "[1, 2]");  // left as it was

    std::ofstream(path) << "{\"activationCode\": \"\xff\"}";
    EXPECT_THROW(get_activation_code(path), ConfigError);
}

}  // namespace
}  // namespace brindo
