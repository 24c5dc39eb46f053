// The editor panel's files (the folder panel/), built into the program: the companion serves the
// same page a browser opens as the one Premiere Pro loads from the plug-in.
#pragma once

#include <span>
#include <string_view>

namespace brindo {

struct PanelFile {
    std::string_view name;   // as in the panel folder, e.g. "index.html"
    std::string_view bytes;  // the file as it was when the program was built
};

std::span<const PanelFile> panel_files();

}  // namespace brindo
