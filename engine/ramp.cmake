target_sources(engine PRIVATE ramp_job.cpp)
