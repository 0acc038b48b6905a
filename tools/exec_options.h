// The command line of korvic-exec: the shared options, then its own (-s, -W,
// -n, -t, -T), the destination and the command.
#pragma once
#include <string>
#include <vector>

#include "options.h"

struct exec_options {
    conn_options conn;
    std::string subsystem;              // -s
    std::string fwd_host;               // -W HOST:PORT, without the brackets of an IPv6 literal
    int fwd_port = 0;
    bool no_stdin = false;              // -n
    int pty = 0;                        // -t 1, -T -1, else 0: a pty for a shell on a terminal
    std::vector<std::string> command;   // after the destination (and an optional "--")
};

// korvic-exec --help.
extern const char kExecUsage[];

// Parses argv into *o: an opt_result, with *err the message for OPTS_FAIL.
int exec_parse_args(int argc, char **argv, exec_options *o, std::string *err);
