// What the installer needs of the desktop: message boxes and stopping and starting the
// companion. Windows has the real boxes; other systems get terminal stand-ins, so the whole
// installation flow also runs (and is tested) there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brindo::os {

// Creates the hidden window that owns the message boxes, so that the boxes are the only
// thing the user sees. Elsewhere there is nothing to create.
void create_owner_window();

// A question box with OK and Cancel; true only for OK. The stand-in asks on the terminal and
// takes anything but an explicit yes, end of input included, as Cancel.
bool ask_ok_cancel(const std::string& title, const std::string& text);

// An error box / an information box with one OK button. Texts are UTF-8.
void show_error(const std::string& title, const std::string& text);
void show_information(const std::string& title, const std::string& text);

// Runs `command` to stop running programs, discarding its output, its exit status and any
// failure to start it. The stand-in stops nothing.
void stop_programs(const std::vector<std::string>& command);

// Starts `program` with no arguments in `working_dir`, without a console window and without
// waiting; it keeps running after the installer ends. Throws when it cannot be started.
void start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir);

}  // namespace brindo::os
