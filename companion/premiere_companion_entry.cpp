// TalvoraBrindoCompanion: the background program the editor panel talks to.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "companion/server.hpp"
#include "companion/startup.hpp"
#include "engine/sys/os.hpp"
#include "engine/selection/backend_client.hpp"

namespace {

// Ctrl+C ends the program quietly; running jobs and connections are abandoned with it.
extern "C" void stop_quietly(int) {
    std::_Exit(0);
}

}  // namespace

int main() {
    // libcurl's global set-up is not safe once threads run; the balance route and Turbo
    // jobs use it from connection and job threads.
    brindo::prepare_backend_client();
    brindo::prepare_search_path();
    std::signal(SIGINT, stop_quietly);
    std::signal(SIGTERM, stop_quietly);
    brindo::os::ignore_broken_pipes();

    brindo::_register_windows_autostart();
    auto state = std::make_shared<brindo::ServiceState>(brindo::default_service_options());
    try {
        brindo::serve(brindo::HOST, brindo::PORT, state, [](unsigned short port) {
            std::cout << "Talvora Brindo -- app companera escuchando en http://" << brindo::HOST
                      << ":" << port << std::endl;
        });
    } catch (const std::exception& e) {
        std::cerr << "Talvora Brindo: no se pudo abrir http://" << brindo::HOST << ":"
                  << brindo::PORT << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
