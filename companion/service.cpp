/*
 * Wires the service to the real clip runner, settings path and balance route; the request time
 * limit keeps its default.
 */
#include "companion/service.hpp"

#include "companion/balance_route.hpp"
#include "companion/config.hpp"
#include "engine/jobs/clip_jobs.hpp"

namespace brindo {

ServiceOptions default_service_options() {
    ServiceOptions options;
    options.run_job = run_clip_job;
    options.config_path = CONFIG_PATH();
    options.balance = balance_route;
    return options;
}

}  // namespace brindo
