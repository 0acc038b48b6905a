// The command line the korvic tools send for an argument vector.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

// The most korvic_exec_open takes.
constexpr size_t kCommandMax = 4096;

// *cmd = each of args quoted for a POSIX shell (korvic_exec_argv_quote),
// joined by spaces. False after saying why when an argument cannot be quoted
// or the line passes kCommandMax bytes.
bool command_build(const std::vector<std::string> &args, std::string *cmd);
