// TalvoraBrindoCompanion: the background program the editor panel talks to.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "companion/server.hpp"
#include "companion/startup.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/selection/backend_client.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/os.hpp"

namespace {

// The service's job table, for the stop handler: the one thing that knows every job.
std::weak_ptr<brindo::JobTable> jobs_to_stop;

// Ctrl+C, SIGTERM, SIGHUP, console close or log-off: running jobs are abandoned, but their
// encoders are stopped and their temporary files and empty outputs removed first.
void stop_cleanly() {
    if (const auto jobs = jobs_to_stop.lock()) brindo::stop_jobs(brindo::unfinished_jobs(*jobs));
    std::fflush(stdout);
    std::_Exit(0);
}

// What jobs of a run that crashed or was killed left behind. Only once the port is ours: a
// second companion started beside a running one must not touch that one's files.
void remove_what_a_crash_left() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec) brindo::remove_crash_leftovers(temp, brindo::RENDERS_DIR());
}

}  // namespace

int main() {
    brindo::os::limit_allocator_heaps();
    // libcurl's global set-up is not safe once threads run; the balance route and Turbo
    // jobs use it from connection and job threads.
    brindo::prepare_backend_client();
    brindo::prepare_search_path();
    brindo::os::ignore_broken_pipes();
    brindo::os::raise_descriptor_limit();

    brindo::_register_windows_autostart();
    auto state = std::make_shared<brindo::ServiceState>(brindo::default_service_options());
    jobs_to_stop = state->jobs;
    brindo::os::on_stop_request(stop_cleanly);
    try {
        brindo::serve(brindo::HOST, brindo::PORT, state, [](unsigned short port) {
            remove_what_a_crash_left();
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
