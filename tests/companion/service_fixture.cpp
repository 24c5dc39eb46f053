#include "tests/companion/service_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace brindo::testkit {

unsigned short start_service(const std::shared_ptr<ServiceState>& state) {
    auto bound = std::make_shared<std::promise<unsigned short>>();
    auto port = bound->get_future();
    std::thread([state, bound] {
        serve("127.0.0.1", 0, state, [bound](unsigned short p) { bound->set_value(p); });
    }).detach();
    return port.get();
}

Json wait_for_job(unsigned short port, const std::string& job_id) {
    Json body;
    for (int i = 0; i < 1200; ++i) {
        body = Json::parse(http_get(port, "/estado/" + job_id).body);
        if (body.value("status", "") != "running") return body;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return body;
}

}  // namespace brindo::testkit
