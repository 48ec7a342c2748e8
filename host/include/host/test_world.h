// The test world's settings: environment variables that turn on, for the tests and
// benchmarks that run the service process, what the system itself never does. Each is
// read once, by the service process's start (host::service::start) or else at the first
// call, and keeps that value for the life of the process.
#pragma once

namespace host::testworld {

// OXA_ENGINE_WORKERS=1: the service process starts the transfer engine's worker threads,
// so that the tasks it restores and registers run (downloads are fetched). Without it, or
// with any other value, no engine worker runs: tasks stay queued with their states and no
// transfer is made.
bool engineWorkers();

}  // namespace host::testworld
