// TalvoraBrindoInstaller: copies and starts the companion, then installs the editor panel
// into Premiere Pro's per-user UXP folders and registry without Adobe's installer tools.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_text.hpp"

namespace brindo {

inline constexpr std::string_view PLUGIN_ID = "com.talvorabrindo.premiere";
inline constexpr std::string_view PLUGIN_NAME = "Talvora Brindo";
inline constexpr std::string_view PLUGIN_VERSION = "0.1.0";
inline constexpr std::string_view PLUGIN_HOST_MIN_VERSION = "26.2.0";

// Premiere Pro reads this name as the UXP folder's "Plugins" folder.
inline constexpr std::string_view LOCAL_PLUGINS_PREFIX = "$localPlugins/External/";

// The carried resources, found in the resource folder.
inline constexpr std::string_view COMPANION_FOLDER_NAME = "TalvoraBrindoCompanion";
inline constexpr std::string_view PANEL_PACKAGE_NAME = "panel.ccx";
inline constexpr std::string_view COMPANION_PROGRAM_NAME = "TalvoraBrindoCompanion.exe";

inline constexpr std::string_view CONFIRM_TITLE = "Instalar Talvora Brindo";
inline constexpr std::string_view BOX_TITLE = "Talvora Brindo";

inline constexpr std::string_view REQUIREMENT_NOTE =
    "Requiere Premiere Pro 2026 (version 26.2 o mas nueva). Versiones anteriores (2022, 2023, "
    "2024, o Premiere 2025 sin actualizar) no soportan este tipo de plugin y no van a poder "
    "abrir el panel.";

inline constexpr std::string_view DONE_MESSAGE =
    "Listo. Talvora Brindo ya esta instalado.\n"
    "\n"
    "Para abrirlo en Premiere Pro:\n"
    "1. Abri (o reinicia) Premiere Pro 2026.\n"
    "2. Arriba, anda al menu Window.\n"
    "3. Elegi UXP Plugins > Talvora Brindo.\n"
    "\n"
    "(No es 'Extensions' -- ese es otro menu, para plugins viejos.)";

inline constexpr std::string_view PANEL_ERROR_PREFIX = "No se pudo instalar el panel de Premiere: ";
inline constexpr std::string_view PANEL_ERROR_NOTE =
    "La app que analiza el video sigue instalada igual, pero el panel no va a aparecer en "
    "Premiere hasta resolver esto.";

inline constexpr std::string_view COMPANION_ERROR_PREFIX =
    "No se pudo instalar la app que analiza el video: ";
inline constexpr std::string_view COMPANION_ERROR_NOTE =
    "El panel de Premiere no se instalo. Cerra la app si esta abierta y proba de nuevo.";

// Forced end of every running companion by image name, before its files are overwritten.
inline const std::vector<std::string> STOP_COMPANION_COMMAND = {
    "taskkill", "/IM", std::string(COMPANION_PROGRAM_NAME), "/F"};

// Time for the stopped companions to exit and release their files.
inline constexpr int STOP_WAIT_MS = 1000;

// The confirmation box's text, the requirement note last.
std::string confirm_text();

// The error box texts after a failed panel installation / a failed companion copy or start.
std::string panel_error_text(const std::string& failure);
std::string companion_error_text(const std::string& failure);

// "com.talvorabrindo.premiere_0.1.0"
std::string plugin_folder_name();

// The installer's entry in the UXP registry file.
Json plugin_entry();

// Where a carried resource is: beside the installer's own program file.
std::filesystem::path resource_path(std::string_view name);

// LOCALAPPDATA (or the home folder) \ TalvoraBrindo \ Companion
std::filesystem::path companion_destination();

// APPDATA (or the home folder) \ Adobe \ UXP
std::filesystem::path uxp_appdata_dir();

// UXP folder \ Plugins \ External \ plugin_folder_name()
std::filesystem::path plugin_dir();

// UXP folder \ PluginsInfo \ v1 \ premierepro.json
std::filesystem::path registry_file();

// Replaces the plug-in folder with the contents of the panel package; returns the folder.
// The old folder stays unless every entry of the package was extracted and checked, within
// the caps on entries and unpacked bytes.
std::filesystem::path install_plugin_files(const std::filesystem::path& ccx_src);

// Puts the installer's entry, last and only once, into the UXP registry file.
void register_plugin();

// The whole installation with its message boxes; returns the program's exit status.
int run_installer();

}  // namespace brindo
