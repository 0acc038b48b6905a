// The hosts file of korvic-fleet and the share of it one run takes.
//
// One host per line, "[USER@]HOST[:PORT]", an IPv6 literal in brackets
// ("[::1]:22", "ops@[fe80::1%eth0]"); everything from '#' to the end of the
// line is a comment, and blank lines are skipped. A line is known by its
// 1-based number in the file wherever it is reported.
#pragma once
#include <string>
#include <vector>

struct fleet_host {
    int line = 0;       // 1-based line number in the file
    std::string user;   // USER, else the default user
    std::string host;   // without the brackets of an IPv6 literal
    int port = 22;      // PORT, else the default port
};

// Parses the whole text with def_user and def_port for what a line leaves
// out. On the first bad line returns false with *err = "line N: what is
// wrong" and *out empty.
bool hosts_parse(const std::string &text, const std::string &def_user, int def_port, std::vector<fleet_host> *out,
                 std::string *err);

// Reads path ("-": standard input) and parses it as hosts_parse does; the
// message reads "PATH:N: what is wrong", or "PATH: " and the reason it could
// not be read.
bool hosts_load(const std::string &path, const std::string &def_user, int def_port, std::vector<fleet_host> *out,
                std::string *err);

// "I/N" of --shard: 0 <= I < N, 1 <= N <= 1000000. False when s is not one.
bool shard_parse(const std::string &s, int *index, int *count);

// The hosts of shard index of count: every count-th host of all, counting
// the hosts (not the file's lines) from 0, starting at index.
std::vector<fleet_host> shard_select(const std::vector<fleet_host> &all, int index, int count);
