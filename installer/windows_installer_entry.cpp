/*
 * Carries out the installation as one sequence: confirmation, companion, panel files, panel
 * registration, closing message. run_installer drives it, and the companion and panel stages each
 * have their own error box and end with exit code 1. A failure in the panel stage leaves the
 * companion installed and started. The small path functions settle where things go, and the
 * panel's folder name feeds both the copy on disk and the registry entry.
 */
#include "installer/windows_installer_entry.hpp"

#include <chrono>
#include <initializer_list>
#include <thread>

#include "engine/sys/desktop.hpp"
#include "engine/sys/os.hpp"
#include "engine/sys/paths.hpp"
#include "installer/folder_copy.hpp"
#include "installer/plugin_registry.hpp"
#include "installer/zip_extract.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

fs::path folder_or_home(const char* variable) {
    if (auto folder = os::env_folder(variable)) return *folder;
    return os::home_folder().value_or(fs::path());
}

fs::path name_path(std::string_view name) {
    return path_from_utf8(std::string(name));
}

// The separator goes before each line but the first, so an empty item makes a blank line and no
// newline ends the text: {"a", "", "b"} gives "a", a blank line, "b".
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    bool first = true;
    for (const auto line : lines) {
        if (!first) text += '\n';
        first = false;
        text += line;
    }
    return text;
}

// Copy and start of the companion. A failure here ends the installation before the panel
// steps: a panel without its companion would only show connection errors.
void install_companion() {
    // Windows keeps a running program's file locked, so the companion has to be stopped before its
    // files can be overwritten. The wait gives it time to exit.
    os::stop_programs(STOP_COMPANION_COMMAND);
    std::this_thread::sleep_for(std::chrono::milliseconds(STOP_WAIT_MS));
    const fs::path destination = companion_destination();
    merge_copy_folder(resource_path(COMPANION_FOLDER_NAME), destination);
    os::start_detached(destination / name_path(COMPANION_PROGRAM_NAME), destination);
}

}  // namespace

std::string confirm_text() {
    return join_lines({"Este instalador va a poner Talvora Brindo en tu PC:", "",
                       "1. Copia la app que analiza el video a una carpeta local.",
                       "2. Instala el panel dentro de Premiere Pro.", "",
                       "No hace falta ninguna cuenta ni pantalla extra -- se instala todo solo.",
                       "", REQUIREMENT_NOTE});
}

std::string panel_error_text(const std::string& failure) {
    return std::string(PANEL_ERROR_PREFIX).append(failure).append("\n\n").append(PANEL_ERROR_NOTE);
}

std::string companion_error_text(const std::string& failure) {
    return std::string(COMPANION_ERROR_PREFIX)
        .append(failure)
        .append("\n\n")
        .append(COMPANION_ERROR_NOTE);
}

// plugin_dir and the registry entry's path both use this name and must agree, or the entry would
// point at a folder that is not there. With the version in it, another version gets a folder of
// its own.
std::string plugin_folder_name() {
    return std::string(PLUGIN_ID).append("_").append(PLUGIN_VERSION);
}

Json plugin_entry() {
    Json entry = Json::object();
    entry["hostMinVersion"] = PLUGIN_HOST_MIN_VERSION;
    entry["name"] = PLUGIN_NAME;
    entry["path"] = std::string(LOCAL_PLUGINS_PREFIX).append(plugin_folder_name());
    entry["pluginId"] = PLUGIN_ID;
    entry["status"] = "enabled";
    entry["type"] = "uxp";
    entry["versionString"] = PLUGIN_VERSION;
    return entry;
}

// Resources are looked up beside the executable, so the working directory the installer was
// started from does not matter.
fs::path resource_path(std::string_view name) {
    return os::executable_path().parent_path() / name_path(name);
}

fs::path companion_destination() {
    return folder_or_home("LOCALAPPDATA") / "TalvoraBrindo" / "Companion";
}

fs::path uxp_appdata_dir() {
    return folder_or_home("APPDATA") / "Adobe" / "UXP";
}

fs::path plugin_dir() {
    return uxp_appdata_dir() / "Plugins" / "External" / name_path(plugin_folder_name());
}

fs::path registry_file() {
    return uxp_appdata_dir() / "PluginsInfo" / "v1" / "premierepro.json";
}

fs::path install_plugin_files(const fs::path& ccx_src) {
    // A missing, broken or oversized package must not cost the user the panel installed
    // before: the old folder goes only once the new one is complete beside it.
    const std::string package = read_zip_archive(ccx_src);
    const fs::path dir = plugin_dir();
    replace_folder_with_zip(package, ccx_src, dir);
    return dir;
}

void register_plugin() {
    register_plugin_in(registry_file(), plugin_entry());
}

int run_installer() {
    os::create_owner_window();
    // Declining is a normal end with exit code 0, before any file or program is touched.
    if (!os::ask_ok_cancel(std::string(CONFIRM_TITLE), confirm_text())) return 0;

    try {
        install_companion();
    } catch (const std::exception& e) {
        os::show_error(std::string(BOX_TITLE), companion_error_text(e.what()));
        return 1;
    }

    try {
        install_plugin_files(resource_path(PANEL_PACKAGE_NAME));
        // Registration follows the files, so when unpacking throws, the registry is left alone and
        // gains no entry for an incomplete panel.
        register_plugin();
    } catch (const std::exception& e) {
        os::show_error(std::string(BOX_TITLE), panel_error_text(e.what()));
        return 1;
    }

    os::show_information(std::string(BOX_TITLE), std::string(DONE_MESSAGE));
    return 0;
}

}  // namespace brindo
