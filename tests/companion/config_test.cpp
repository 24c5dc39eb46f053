#include "companion/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Regression: the whole file was read on every request and every render, so a FIFO there
// blocked them for ever and /dev/zero grew memory without bound.
TEST(Config, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    TempDir dir;
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto device = dir / "zero.json";
    std::filesystem::create_symlink("/dev/zero", device);
    const auto large = dir / "large.json";
    {
        std::ofstream out(large, std::ios::binary);
        out << "{\"activationCode\": \"" << std::string(MAX_SETTINGS_BYTES, 'x') << "\"}";
    }
    const auto folder = dir / "folder.json";
    std::filesystem::create_directory(folder);
    for (const auto& path : {fifo, device, large, folder}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(load_config(path), Json::object());
        EXPECT_EQ(read_settings_snapshot(path), Json::object());
        EXPECT_FALSE(get_activation_code(path));
    }
    // At the limit it is still read.
    const auto at_limit = dir / "limit.json";
    const std::string head = "{\"activationCode\": \"";
    std::ofstream(at_limit, std::ios::binary)
        << head << std::string(MAX_SETTINGS_BYTES - head.size() - 2, 'y') << "\"}";
    EXPECT_EQ(get_activation_code(at_limit)->get<std::string>().size(),
              MAX_SETTINGS_BYTES - head.size() - 2);
}

// Regression: a 1 MiB nested code was stored as a 67 MB file (the indentation multiplies it).
TEST(Config, SettingsTooLargeToReadBackAreNotWritten) {
    TempDir dir;
    const auto path = dir / "config.json";
    set_activation_code("ABC", path);
    Json nested = "x";
    for (int i = 0; i < 2000; ++i)
        nested = Json::array({nested});
    EXPECT_THROW(set_activation_code(nested, path), ConfigTooLargeError);
    EXPECT_THROW(set_activation_code(std::string(MAX_SETTINGS_BYTES, 'z'), path),
                 ConfigTooLargeError);
    EXPECT_EQ(read_file(path), "{\n  \"activationCode\": \"ABC\"\n}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace brindo
