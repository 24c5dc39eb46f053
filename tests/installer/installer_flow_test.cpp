// The installer program run as a child process against temporary per-user folders, with the
// terminal stand-ins for its message boxes.
#include "installer/windows_installer_entry.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "tests/installer/registry_texts.hpp"
#include "tests/installer/zip_builder.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::list_tree;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;
using testkit::ZipEntry;

using testkit::ENTRY;
using testkit::ONLY_OURS;

// Stands in for the companion: records the path it was started as and its current folder.
constexpr const char* FAKE_COMPANION =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "printf '%s\\n%s\\n' \"$0\" \"$(pwd)\" > \"$here/started.tmp\"\n"
    "mv \"$here/started.tmp\" \"$here/started.txt\"\n";

// There is no newline after the prompt because the answer comes from standard input and is not
// echoed. Whatever the installer prints next follows on the same line, which is why tests compare
// the output with CONFIRM_BOX + DONE_BOX directly.
const std::string CONFIRM_BOX =
    "Instalar Talvora Brindo\n\n" + confirm_text() + "\n\nContinuar? [s/N] ";
const std::string DONE_BOX = "Talvora Brindo\n\n" + std::string(DONE_MESSAGE) + "\n";

// What one finished installer process left behind. The status stays -1 when the process did not
// exit normally, for example when a signal ended it, so it cannot be mistaken for exit code 0 or
// 1.
struct InstallerRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives each test its own temporary tree holding the installer's resources and the per-user
// folders it writes to. A test adjusts the tree, calls run(), then wait_for_start() for the
// detached companion, and compares the files. Tests that call run() more than once reuse the same
// tree, so leftovers from one run are part of the next one's input.
class InstallerFlow : public ::testing::Test {
  protected:
    // Must stay the first member: the paths below are initialized from it in declaration order.
    TempDir root;
    const fs::path resources = root / "resources";
    const fs::path local = root / "Local";
    const fs::path roaming = root / "Roaming";
    const fs::path home = root / "home";
    const fs::path companion = local / "TalvoraBrindo" / "Companion";
    const fs::path uxp = roaming / "Adobe" / "UXP";
    const fs::path plugin = uxp / "Plugins" / "External" / "com.talvorabrindo.premiere_0.1.0";
    const fs::path registry = uxp / "PluginsInfo" / "v1" / "premierepro.json";

    void SetUp() override {
        // The installer finds its resources beside its own program file, so it runs as a copy.
        fs::create_directories(resources);
        fs::copy_file(INSTALLER_EXE, resources / "TalvoraBrindoInstaller");
        const fs::path source = resources / "TalvoraBrindoCompanion";
        write_file(source / "TalvoraBrindoCompanion.exe", FAKE_COMPANION);
        fs::permissions(source / "TalvoraBrindoCompanion.exe", fs::perms::owner_all,
                        fs::perm_options::add);
        write_file(source / "_internal" / "bin" / "ffmpeg.exe", "encoder 2");
        // Includes an explicit folder entry next to a file inside that folder, and file contents
        // that are not text, so extraction has to cope with both.
        make_panel({{"manifest.json", R"({"id": "com.talvorabrindo.premiere"})"},
                    {"index.html", "<html></html>"},
                    {"icons/", "", ZipEntry::directory},
                    {"icons/panel.png", std::string(3000, '\x89')}});
        // Local and Roaming are deliberately not created here: the installer has to make them
        // itself, and the cancel test relies on their absence.
        fs::create_directories(home);
    }

    // Replaces the carried package as a whole; entries from an earlier call do not remain in it.
    void make_panel(const std::vector<ZipEntry>& entries) {
        testkit::make_zip(resources / "panel.ccx", entries);
    }

    // Runs the installer with `answer` on standard input; without `folder_variables` neither
    // LOCALAPPDATA nor APPDATA is set.
    InstallerRun run(const std::string& answer, bool folder_variables = true) {
        // An empty answer produces an empty file, so the installer meets end of input at once
        // instead of waiting for a key.
        write_file(root / "stdin.txt", answer);
        const std::string out_file = (root / "stdout.txt").string();
        const std::string err_file = (root / "stderr.txt").string();
        const std::string in_file = (root / "stdin.txt").string();
        // This list is the child's whole environment, so folder variables set on the machine
        // running the tests cannot leak in. PATH is there for the companion script, which calls
        // dirname and mv.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
        if (folder_variables) {
            env.push_back("LOCALAPPDATA=" + local.string());
            env.push_back("APPDATA=" + roaming.string());
        }
        // Holds pointers into the strings of env, hence the loop by reference. env must not grow
        // or change from here until the process has been started. The list ends with a null
        // pointer, as posix_spawn requires.
        std::vector<char*> envp;
        for (auto& item : env)
            envp.push_back(item.data());
        envp.push_back(nullptr);
        std::string program = (resources / "TalvoraBrindoInstaller").string();
        char* argv[] = {program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
        // O_TRUNC matters when a test runs the installer repeatedly: a shorter output would
        // otherwise keep the tail of the previous run.
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        // posix_spawn returns its error number directly instead of setting errno. The file actions
        // are released before the result is checked, so the throwing path frees them too.
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start the installer");
        int status = 0;
        // Waits for the installer alone. The companion it started may still be running when this
        // returns.
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_file),
                read_file(err_file)};
    }

    // The companion runs detached, so its record appears some time after the installer ends.
    static std::string wait_for_start(const fs::path& folder) {
        const fs::path record = folder / "started.txt";
        // Polls up to 1500 times at 20 ms, about 30 seconds in all. The script writes started.tmp
        // and then renames it, so once started.txt exists its two lines are complete.
        for (int i = 0; i < 1500 && !fs::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // This text can never equal what started_from() builds, so a comparison fails with a
        // readable reason instead of an exception from reading a missing file.
        if (!fs::exists(record)) return "(never started)";
        const std::string text = read_file(record);
        // The companion folder is merged on reinstall, so an old record would survive. Removing it
        // makes the next call wait for the next start.
        fs::remove(record);
        return text;
    }

    // Builds the record the script should write: the program path on the first line and the
    // current folder on the second. Matching it proves that the installed copy was started, not
    // the one in resources, and that it was started in its own folder.
    std::string started_from(const fs::path& folder) const {
        const std::string program = (folder / "TalvoraBrindoCompanion.exe").string();
        return program + "\n" + folder.string() + "\n";
    }

    // The error box is checked as a start and an end because the failure's description between
    // them varies. Each table row looks for its own part of that description separately.
    static std::string panel_error_box_start() {
        return "Talvora Brindo\n\nNo se pudo instalar el panel de Premiere: ";
    }
    static std::string panel_error_box_end() {
        return "\n\nLa app que analiza el video sigue instalada igual, pero el panel no va a "
               "aparecer en Premiere hasta resolver esto.\n";
    }
};

// The texts are spelled out in full here because the flow tests build their expected boxes from
// confirm_text() and DONE_MESSAGE themselves, and so would not notice a changed wording.
TEST(InstallerTexts, BoxesAndStopCommandAreExact) {
    EXPECT_EQ(confirm_text(),
              "Este instalador va a poner Talvora Brindo en tu PC:\n"
              "\n"
              "1. Copia la app que analiza el video a una carpeta local.\n"
              "2. Instala el panel dentro de Premiere Pro.\n"
              "\n"
              "No hace falta ninguna cuenta ni pantalla extra -- se instala todo solo.\n"
              "\n"
              "Requiere Premiere Pro 2026 (version 26.2 o mas nueva). Versiones anteriores (2022, "
              "2023, 2024, o Premiere 2025 sin actualizar) no soportan este tipo de plugin y no "
              "van a poder abrir el panel.");
    EXPECT_EQ(DONE_MESSAGE,
              "Listo. Talvora Brindo ya esta instalado.\n\nPara abrirlo en Premiere Pro:\n"
              "1. Abri (o reinicia) Premiere Pro 2026.\n2. Arriba, anda al menu Window.\n"
              "3. Elegi UXP Plugins > Talvora Brindo.\n\n"
              "(No es 'Extensions' -- ese es otro menu, para plugins viejos.)");
    EXPECT_EQ(panel_error_text("boom"),
              "No se pudo instalar el panel de Premiere: boom\n\nLa app que analiza el video "
              "sigue instalada igual, pero el panel no va a aparecer en Premiere hasta "
              "resolver esto.");
    // Compares the argument list without running it. The image name has to match the program name
    // the installer copies and starts.
    EXPECT_EQ(STOP_COMPANION_COMMAND,
              (std::vector<std::string>{"taskkill", "/IM", "TalvoraBrindoCompanion.exe", "/F"}));
}

TEST_F(InstallerFlow, FirstInstallCopiesStartsAndRegisters) {
    const InstallerRun result = run("s\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, CONFIRM_BOX + DONE_BOX);
    EXPECT_EQ(result.err, "");

    EXPECT_EQ(wait_for_start(companion), started_from(companion));
    EXPECT_EQ(read_file(companion / "_internal" / "bin" / "ffmpeg.exe"), "encoder 2");
    EXPECT_EQ(list_tree(plugin), (std::vector<std::string>{"icons/", "icons/panel.png",
                                                           "index.html", "manifest.json"}));
    EXPECT_EQ(read_file(plugin / "icons" / "panel.png"), std::string(3000, '\x89'));
    EXPECT_EQ(read_file(registry), ONLY_OURS);
    // Also shows that writing the registry leaves no temporary file beside it.
    EXPECT_EQ(list_tree(registry.parent_path()), std::vector<std::string>{"premierepro.json"});
}

// The package the build makes from panel/ is what the installer puts in Premiere Pro's plug-in
// folder, under the id and version its registry entry names.
TEST_F(InstallerFlow, TheBuiltPanelPackageIsWhatGetsInstalled) {
    // SetUp has already put a small package at this path, so the copy would fail without
    // overwrite_existing.
    fs::copy_file(BUILT_PANEL_PACKAGE, resources / "panel.ccx",
                  fs::copy_options::overwrite_existing);
    const InstallerRun result = run("s\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(wait_for_start(companion), started_from(companion));
    std::vector<std::string> expected;
    // Looks at one level and adds no slash to folder names, while list_tree goes into folders and
    // marks them with one. The comparison therefore holds as long as the panel source is a flat
    // folder. The sort is needed because directory_iterator promises no order.
    for (const auto& entry : fs::directory_iterator(PANEL_SOURCE_DIR))
        expected.push_back(entry.path().filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(plugin), expected);
    for (const std::string& name : expected) {
        EXPECT_EQ(read_file(plugin / name), read_file(fs::path(PANEL_SOURCE_DIR) / name)) << name;
    }
    EXPECT_EQ(read_file(registry), ONLY_OURS);
    // Premiere loads the folder only when its manifest names the plug-in the registry names.
    const Json manifest = Json::parse(read_file(plugin / "manifest.json"));
    const Json entry = Json::parse(read_file(registry)).at("plugins").at(0);
    EXPECT_EQ(manifest.at("id"), entry.at("pluginId"));
    EXPECT_EQ(manifest.at("version"), entry.at("versionString"));
    EXPECT_EQ(manifest.at("host").at("app"), "premierepro");
}

TEST_F(InstallerFlow, SecondInstallLeavesOneEntryLastAndAFreshPluginFolder) {
    // ASSERT, because everything below is about a second install and means nothing if the first
    // one failed.
    ASSERT_EQ(run("s\n").status, 0);
    // The result is ignored, but the call is needed: it consumes the first start's record, which
    // the wait after the second run could otherwise read as its own.
    wait_for_start(companion);

    // Meanwhile: another plug-in registers after ours, the old panel has a file the new one
    // lacks, the old companion has a file the new one lacks, and a new version is carried.
    const std::string other = R"({"pluginId": "com.other", "name": "Otro \u00f1"})";
    write_file(registry,
               R"({"version": 3, "plugins": [)" + ENTRY + ", " + other + R"(], "z": [1.25]})");
    write_file(plugin / "stale.js", "old panel");
    write_file(companion / "_internal" / "old.dll", "older companion");
    write_file(resources / "TalvoraBrindoCompanion" / "_internal" / "bin" / "ffmpeg.exe",
               "encoder 3");
    // "v2" is not JSON, so the install is expected to succeed without the manifest's contents
    // being understood.
    make_panel({{"manifest.json", "v2"}});

    const InstallerRun result = run("si\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, CONFIRM_BOX + DONE_BOX);
    EXPECT_EQ(wait_for_start(companion), started_from(companion));
    // [ours, other] becomes [other, ours]: the old entry is taken out and a new one appended. The
    // unrelated keys, their order and the number 1.25 have to come through unchanged.
    EXPECT_EQ(read_file(registry),
              R"({"version": 3, "plugins": [)" + other + ", " + ENTRY + R"(], "z": [1.25]})");
    // The plug-in folder is replaced, so stale.js is gone, whereas the companion folder is merged,
    // so old.dll is still expected below.
    EXPECT_EQ(list_tree(plugin), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(read_file(plugin / "manifest.json"), "v2");
    EXPECT_EQ(read_file(companion / "_internal" / "bin" / "ffmpeg.exe"), "encoder 3");
    EXPECT_EQ(read_file(companion / "_internal" / "old.dll"), "older companion");
}

TEST_F(InstallerFlow, CancelChangesNothing) {
    // End of input and a blank line both count as the default, no. "sure" starts with the accepted
    // letter "s", so it shows that the whole answer is compared, not its first character.
    for (const char* answer : {"", "\n", "n\n", "no\n", "cancelar\n", "sure\n"}) {
        const InstallerRun result = run(answer);
        EXPECT_EQ(result.status, 0) << answer;
        EXPECT_EQ(result.out, CONFIRM_BOX) << answer;
        EXPECT_EQ(result.err, "") << answer;
        // Neither Local/ nor Roaming/ may appear. The three text files at the end come from run()
        // itself, not from the installer.
        EXPECT_EQ(
            list_tree(root.path()),
            (std::vector<std::string>{"home/", "resources/", "resources/TalvoraBrindoCompanion/",
                                      "resources/TalvoraBrindoCompanion/TalvoraBrindoCompanion.exe",
                                      "resources/TalvoraBrindoCompanion/_internal/",
                                      "resources/TalvoraBrindoCompanion/_internal/bin/",
                                      "resources/TalvoraBrindoCompanion/_internal/bin/ffmpeg.exe",
                                      "resources/TalvoraBrindoInstaller", "resources/panel.ccx",
                                      "stderr.txt", "stdin.txt", "stdout.txt"}))
            << answer;
    }
}

// Covers contents with no list to preserve: text that does not parse, and a "plugins" value that
// is an object instead of an array. Both give way to a fresh registry, unlike the registries in
// the next test, which stop the install and stay as they are.
TEST_F(InstallerFlow, UnusableRegistryFilesAreReplaced) {
    for (const char* old : {"{not json", R"({"plugins": {"pluginId": "x"}})"}) {
        write_file(registry, old);
        const InstallerRun result = run("s\n");
        EXPECT_EQ(result.out, CONFIRM_BOX + DONE_BOX) << old;
        EXPECT_EQ(read_file(registry), ONLY_OURS) << old;
        wait_for_start(companion);
    }
}

// A failure in the panel step comes after the companion has been copied and started, so every row
// expects exit code 1, no final box on standard output, the error on standard error and a running
// companion.
TEST_F(InstallerFlow, PanelFailuresShowTheErrorBoxAndKeepTheCompanion) {
    const struct {
        const char* label;
        std::string registry;  // empty: no registry file
        bool panel_is_zip;
        bool panel_exists;
        const char* failure;  // part of the failure's own description
    } rows[] = {
        {"registry not UTF-8", "{\"plugins\": [{\"name\": \"Caf\xE9\"}]}", true, true, "not UTF-8"},
        {"entry not an object", R"({"plugins": ["com.other"]})", true, true, "not a JSON object"},
        {"missing panel package", "", true, false, "panel.ccx: no such file"},
        {"panel package not a zip", "", false, true, "panel.ccx: Not a zip archive"},
    };
    for (const auto& row : rows) {
        if (!row.registry.empty()) write_file(registry, row.registry);
        if (!row.panel_exists) fs::remove(resources / "panel.ccx");
        // Begins with the two letters a zip file starts with, so a check of those alone would let
        // it through.
        if (!row.panel_is_zip) write_file(resources / "panel.ccx", "PK but not really");
        write_file(plugin / "manifest.json", "installed before");

        const InstallerRun result = run("s\n");
        EXPECT_EQ(result.status, 1) << row.label;
        EXPECT_EQ(result.out, CONFIRM_BOX) << row.label;
        EXPECT_TRUE(result.err.starts_with(panel_error_box_start())) << result.err;
        EXPECT_TRUE(result.err.ends_with(panel_error_box_end())) << result.err;
        EXPECT_NE(result.err.find(row.failure), std::string::npos) << result.err;
        EXPECT_EQ(wait_for_start(companion), started_from(companion)) << row.label;
        // Rows with a registry check that its bytes are untouched. Rows with a bad package check
        // that the earlier panel is, which requires the package to be opened before the old folder
        // is given up.
        if (!row.registry.empty()) {
            EXPECT_EQ(read_file(registry), row.registry) << row.label;
        } else {
            EXPECT_EQ(list_tree(plugin), std::vector<std::string>{"manifest.json"}) << row.label;
            EXPECT_EQ(read_file(plugin / "manifest.json"), "installed before") << row.label;
        }

        // Resets the state for the next row: without this the registry of one row would still be
        // there in the next, and the package removed or spoiled above would stay that way.
        fs::remove_all(roaming);
        make_panel({{"manifest.json", "{}"}});
    }
}

// Regression: a package found bad while extracting cost the user the panel installed before,
// and nothing capped what a package could unpack.
TEST_F(InstallerFlow, BadOrOversizedPackagesLeaveTheInstalledPanel) {
    const fs::path panel = resources / "panel.ccx";
    // The packages are built by functions called inside the loop, not while the table is set up,
    // because all of them write to the same panel.ccx and each must be in place for its own run.
    const struct {
        const char* label;
        std::function<void()> make;
        const char* failure;  // part of the failure's own description
    } rows[] = {
        {"second entry damaged",
         [&] {
             // The first entry is intact, so extraction can already have produced a new
             // manifest.json when it reaches the damaged one. That is the point at which the
             // installed panel must still be whole.
             make_panel({{"manifest.json", "new"}, {"index.html", std::string(5000, 'x') + "!"}});
             testkit::damage_entry_data(panel, "index.html");
         },
         "entry 'index.html'"},
        {"second entry encrypted",
         [&] {
             make_panel({{"manifest.json", "new"}, {"index.html", "<html/>", ZipEntry::encrypted}});
         },
         "entry 'index.html'"},
        {"more than 100,000 entries",
         [&] {
             std::vector<ZipEntry> entries;
             // The <= is intended: counting from 0 to 100000 gives 100001 entries, one more than
             // the limit.
             for (int i = 0; i <= 100000; ++i)
                 entries.push_back({"f/" + std::to_string(i), ""});
             make_panel(entries);
         },
         "more than 100000 entries (100001)"},
        {"more than 2 GiB stated",
         [&] {
             // The stated size is 2147483648 bytes, exactly the limit, and the 3 bytes of "new"
             // bring the total to 2147483651. Just 1000 bytes are really packed, so the refusal
             // has to come from the stated sizes.
             make_panel({{"manifest.json", "new"}, {"video.bin", std::string(1000, '\0')}});
             testkit::set_stated_size(panel, "video.bin", 0x80000000u);
         },
         "unpacks to more than 2147483648 bytes"},
    };
    for (const auto& row : rows) {
        // Skips this one row where the zip library lacks encryption; the remaining rows still run.
        if (std::string(row.label) == "second entry encrypted" && !testkit::can_encrypt_entries()) {
            std::cout << "skipped: this libzip cannot write encrypted entries\n";
            continue;
        }
        // Written again for each row because the end of the loop removes the whole Roaming folder.
        write_file(plugin / "manifest.json", "installed before");
        row.make();

        const InstallerRun result = run("s\n");
        EXPECT_EQ(result.status, 1) << row.label;
        EXPECT_EQ(result.out, CONFIRM_BOX) << row.label;
        EXPECT_TRUE(result.err.starts_with(panel_error_box_start())) << result.err;
        EXPECT_TRUE(result.err.ends_with(panel_error_box_end())) << result.err;
        EXPECT_NE(result.err.find(row.failure), std::string::npos) << result.err;
        EXPECT_EQ(wait_for_start(companion), started_from(companion)) << row.label;
        // The installed panel as it was, nothing beside it, and no registry written.
        EXPECT_EQ(list_tree(roaming),
                  (std::vector<std::string>{
                      "Adobe/", "Adobe/UXP/", "Adobe/UXP/Plugins/", "Adobe/UXP/Plugins/External/",
                      "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/",
                      "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/"
                      "manifest.json"}))
            << row.label;
        EXPECT_EQ(read_file(plugin / "manifest.json"), "installed before") << row.label;
        fs::remove_all(roaming);
    }
}

TEST_F(InstallerFlow, HostilePanelPackageStaysInsideThePluginFolder) {
    // Each name would lead out of the plug-in folder if joined to it as it stands. Roots, drive
    // letters and ".." parts are expected to be dropped and backslashes to act as separators:
    // "../External/neighbour.txt" becomes External/neighbour.txt inside the folder, and
    // "..\..\back.txt" becomes back.txt.
    make_panel({{"../../../../escape.txt", "1"},
                {"/abs.txt", "2"},
                {"C:/drive.txt", "3"},
                {"..\\..\\back.txt", "4"},
                {"../External/neighbour.txt", "5"},
                {"link", "/etc", ZipEntry::symlink}});
    const InstallerRun result = run("s\n");
    EXPECT_EQ(result.out, CONFIRM_BOX + DONE_BOX);
    wait_for_start(companion);
    // Lists all of Roaming, not just the plug-in folder, so a file landing in any folder above it
    // there would show up as an extra line.
    EXPECT_EQ(list_tree(roaming),
              (std::vector<std::string>{
                  "Adobe/", "Adobe/UXP/", "Adobe/UXP/Plugins/", "Adobe/UXP/Plugins/External/",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/External/",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/External/"
                  "neighbour.txt",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/abs.txt",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/back.txt",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/drive.txt",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/escape.txt",
                  "Adobe/UXP/Plugins/External/com.talvorabrindo.premiere_0.1.0/link",
                  "Adobe/UXP/PluginsInfo/", "Adobe/UXP/PluginsInfo/v1/",
                  "Adobe/UXP/PluginsInfo/v1/premierepro.json"}));
    // The listing proves that an entry named "link" exists; this adds that it was not created as a
    // symbolic link.
    EXPECT_FALSE(fs::is_symlink(plugin / "link"));
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
}

// With neither variable set, both locations fall back to HOME, so the companion and the Adobe
// folder end up side by side under it.
TEST_F(InstallerFlow, WithoutFolderVariablesTheHomeFolderIsUsed) {
    const InstallerRun result = run("s\n", false);
    EXPECT_EQ(result.out, CONFIRM_BOX + DONE_BOX);
    const fs::path home_companion = home / "TalvoraBrindo" / "Companion";
    EXPECT_EQ(wait_for_start(home_companion), started_from(home_companion));
    EXPECT_EQ(read_file(home / "Adobe" / "UXP" / "PluginsInfo" / "v1" / "premierepro.json"),
              ONLY_OURS);
    EXPECT_TRUE(fs::is_regular_file(home / "Adobe" / "UXP" / "Plugins" / "External" /
                                    "com.talvorabrindo.premiere_0.1.0" / "manifest.json"));
}

TEST_F(InstallerFlow, CompanionThatCannotBeCopiedOrStartedStopsBeforeThePanel) {
    // The source folder still exists, so the copy itself succeeds and the failure comes from
    // starting a program that is not there.
    fs::remove(resources / "TalvoraBrindoCompanion" / "TalvoraBrindoCompanion.exe");
    const InstallerRun missing = run("s\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with(
        "Talvora Brindo\n\nNo se pudo instalar la app que analiza el video: cannot start "))
        << missing.err;
    EXPECT_FALSE(fs::exists(uxp));

    // Now the copy fails, before any start is attempted. The check ends at the fixed prefix
    // because the rest is the copy error's own text.
    fs::remove_all(resources / "TalvoraBrindoCompanion");
    const InstallerRun no_source = run("s\n");
    EXPECT_EQ(no_source.status, 1);
    EXPECT_TRUE(no_source.err.starts_with(
        "Talvora Brindo\n\nNo se pudo instalar la app que analiza el video: "))
        << no_source.err;
    EXPECT_FALSE(fs::exists(uxp));
}

}  // namespace
}  // namespace brindo
