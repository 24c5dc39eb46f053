// TalvoraBrindoInstaller's program entry. It takes no arguments; on Windows it is a windowed
// program, so the user sees only its message boxes.
#include "installer/windows_installer_entry.hpp"

int main() {
    return brindo::run_installer();
}
