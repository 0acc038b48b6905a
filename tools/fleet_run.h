// The run of korvic-fleet: one thread, one poll loop over the non-blocking
// sessions of the hosts under way (at most -P of them), each host going
// through connect, host key, log-in and command, and its result line
// written to stdout the moment it ends.
//
// Every wait has a deadline: the connect's is its timeout_ms, the log-in's
// and the channel open's the session's io_ms (korvic_s_set_timeouts), the
// command's the loop's own; the run's deadline ends whatever is still under
// way, and hosts not yet started get their lines then too. SIGINT, SIGTERM
// and SIGHUP end the run the same way, with error "interrupted".
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "fleet_hosts.h"
#include "pins.h"

struct fleet_config {
    std::string command;        // the command line, quoted (command_build)
    std::string key_text;       // the private key file's text; empty: no key. The caller wipes it.
    std::string passphrase;     // the key's passphrase; empty: none. The caller wipes it.
    std::string password;       // KORVIC_PASSWORD; the caller wipes it
    bool have_password = false;
    int parallel = 100;
    int timeout_ms = 30000;     // each phase of each host
    long long deadline_ms = 0;  // the whole run; 0: none
    uint64_t cap = 1u << 20;    // bytes kept of each stream of each host
    int out_dirfd = -1;         // --out-dir's folder; -1: output goes in the lines
    bool replace_files = false; // remove a host's earlier files before making new ones (--resume)
    bool accept_new = false;
    bool verbose = false;       // a line on stderr as each host starts and ends
    bool progress = false;      // the progress line on stderr (a terminal)
    std::string pins_path;      // where --accept-new records a key; empty: nowhere
    std::vector<pin_entry> pins;
};

// What the lines of a run said.
struct fleet_tally {
    size_t ok = 0;        // the command exited 0
    size_t nonzero = 0;   // the command exited non-zero or by a signal
    size_t failed = 0;    // an error: the host did not get through its command
};

// Runs every host of hosts, writing each one's line to stdout in the order
// they end, and counts them in *t. 0, or -1 after saying that stdout failed
// (the run was stopped there).
int fleet_run(fleet_config &cfg, const std::vector<fleet_host> &hosts, fleet_tally *t);

// True when a refusal of the key ("auth_key: server refused key (METHODS)",
// "... refused signed request (METHODS)", "auth refused (server offers:
// METHODS)") lists password or keyboard-interactive; false for any other
// text.
bool fleet_offers_password(const char *err);

// The key exchange method of korvic_s_negotiated's "kex=NAME,...", or "".
std::string fleet_kex_of(const char *negotiated);
