// The command line the korvic tools send for an argument vector: every
// argument quoted, and the bound of korvic_exec_open held exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"

namespace {

TEST(CliCommand, QuotesEachArgumentAndJoinsWithSpaces)
{
    static const struct {
        std::vector<std::string> args;
        std::string want;
    } kCases[] = {
        {{"ls", "-l"}, "'ls' '-l'"},
        {{"sh", "-c", "echo $HOME | wc"}, "'sh' '-c' 'echo $HOME | wc'"},
        {{"printf", "it's"}, "'printf' 'it'\\''s'"},
        {{"echo", ""}, "'echo' ''"},
        {{}, ""},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string cmd = "stale";
        ASSERT_TRUE(command_build(kCases[i].args, &cmd));
        EXPECT_EQ(cmd, kCases[i].want);
    }
}

TEST(CliCommand, HoldsTheBoundOnceQuoted)
{
    static const struct {
        std::vector<std::string> args;
        size_t len;   // of the line; 0: refused
    } kCases[] = {
        {{std::string(kCommandMax - 2, 'a')}, kCommandMax},          // with its two quotes
        {{std::string(kCommandMax - 1, 'a')}, 0},
        {{std::string(2045, 'a'), std::string(2046, 'b')}, kCommandMax},   // 2047 + 1 + 2048
        {{std::string(2045, 'a'), std::string(2047, 'b')}, 0},
        {{std::string(1023, '\'')}, 4094},   // each quote written as 4 bytes
        {{std::string(1024, '\'')}, 0},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string cmd;
        EXPECT_EQ(command_build(kCases[i].args, &cmd), kCases[i].len != 0);
        if (kCases[i].len != 0) EXPECT_EQ(cmd.size(), kCases[i].len);
    }
}

}   // namespace
