// Temporary files and folders that belong to one call: created under a fresh random name in
// the system's temporary folder and removed with the object, however the call ends. While
// they exist they are registered as live, so a cancel or the program's stop removes them too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sys/job_context.hpp"

namespace brindo {

// Creates `path` as a new empty file; false when something already has that name.
bool create_new_file(const std::filesystem::path& path);

class TempFile {
  public:
    // An empty file named TEMP_NAME_PREFIX + random part + `suffix`, created exclusively so
    // nobody else takes the name, and held by `job`. Throws CancelledError when the job was
    // cancelled.
    TempFile(JobContext& job, std::string_view suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string text() const;  // UTF-8, for encoder arguments

  private:
    std::filesystem::path path_;
    std::optional<LiveEntry> live_;
};

class TempFolder {
  public:
    // A new folder named `prefix` + random part, held by `job`; removed with everything in
    // it. Throws CancelledError when the job was cancelled.
    TempFolder(JobContext& job, std::string_view prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<LiveEntry> live_;
};

}  // namespace brindo
