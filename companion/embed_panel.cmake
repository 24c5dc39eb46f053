# Writes OUT, a C++ source that holds every file of the panel folder SRC as bytes, so the
# companion serves its own pages without reading the disk (nothing outside that list can be
# served). Run at build time; the file is only replaced when its text changes.
file(GLOB names RELATIVE "${SRC}" "${SRC}/*")
list(SORT names)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
    if(IS_DIRECTORY "${SRC}/${name}")
        continue()
    endif()
    file(READ "${SRC}/${name}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char FILE_${i}[] = {${bytes}0x00};\n")
    string(APPEND entries
        "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(FILE_${i}), ${size})},\n")
    math(EXPR i "${i} + 1")
endforeach()
set(text "// Made by companion/embed_panel.cmake from the panel folder; not edited by hand.
#include \"companion/panel_files.hpp\"

namespace brindo {
namespace {

${arrays}
const PanelFile FILES[] = {
${entries}};

}  // namespace

std::span<const PanelFile> panel_files() {
    return FILES;
}

}  // namespace brindo
")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
