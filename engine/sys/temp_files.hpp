// Temporary files and folders that belong to one call: created under a fresh random name in
// the system's temporary folder and removed with the object, however the call ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brindo {

// Creates `path` as a new empty file; false when something already has that name.
bool create_new_file(const std::filesystem::path& path);

class TempFile {
  public:
    // An empty file named TEMP_NAME_PREFIX + random part + `suffix`, created exclusively so
    // nobody else takes the name.
    explicit TempFile(std::string_view suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string text() const;  // UTF-8, for encoder arguments

  private:
    std::filesystem::path path_;
};

class TempFolder {
  public:
    // A new folder named `prefix` + random part; removed with everything in it.
    explicit TempFolder(std::string_view prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace brindo
