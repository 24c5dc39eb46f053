// The job context of work a test runs directly, outside the service.
#pragma once

#include "engine/sys/job_context.hpp"

namespace brindo::testkit {

// Never cancelled; its children are not watched for silence, as a tool's are not. Tests of
// cancel and of the watchdog make contexts of their own.
inline JobContext& job() {
    static JobContext context(Json::object(), false);
    return context;
}

}  // namespace brindo::testkit
