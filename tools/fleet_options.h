// The command line of korvic-fleet: the shared options it takes (-p, -i,
// --timeout, -v), then its own, the hosts file and the command.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "options.h"

constexpr uint64_t kFleetCapJson = uint64_t(1) << 20;   // --cap's default for output kept in the lines
constexpr uint64_t kFleetCapFile = uint64_t(1) << 30;   // and for each file of --out-dir
constexpr int kFleetParallel = 100;
constexpr int kFleetTimeoutMs = 30000;

struct fleet_options {
    conn_options conn;                  // port (-p), keyfile (-i), timeout_ms (--timeout), verbose (-v)
    int parallel = kFleetParallel;      // -P
    std::string user;                   // -l; empty: the login name
    long long deadline_ms = 0;          // --deadline; 0: none
    uint64_t cap = 0;                   // --cap; 0: the default of the output's place
    std::string out_dir;                // --out-dir
    bool accept_new = false;            // --accept-new
    int shard_index = 0, shard_count = 1;   // --shard I/N
    std::string resume;                 // --resume RESULTS
    bool retry_failed = false;          // --retry-failed
    std::string hosts_file;
    std::vector<std::string> command;   // after the hosts file (and an optional "--")
};

// korvic-fleet --help.
extern const char kFleetUsage[];

// Parses argv into *o: an opt_result, with *err the message for OPTS_FAIL.
// o->conn.timeout_ms is kFleetTimeoutMs unless --timeout gives one.
int fleet_parse_args(int argc, char **argv, fleet_options *o, std::string *err);
