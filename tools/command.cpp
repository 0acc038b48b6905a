// The command line the korvic tools send for an argument vector.
#include "command.h"

#include <string>
#include <vector>

#include "korvic.h"
#include "say.h"

bool command_build(const std::vector<std::string> &args, std::string *cmd)
{
    cmd->clear();
    for (size_t k = 0; k < args.size(); k++) {
        std::vector<char> q(args[k].size() * 4 + 4);   // each quote as 4 bytes, 2 quotes, 2 spare
        if (korvic_exec_argv_quote(args[k].c_str(), q.data(), (int)q.size()) != 0) {
            say("argument %zu cannot be quoted", k);
            return false;
        }
        if (k) *cmd += ' ';
        *cmd += q.data();
        if (cmd->size() > kCommandMax) {
            say("command too long once quoted (at most %zu bytes)", kCommandMax);
            return false;
        }
    }
    return true;
}
