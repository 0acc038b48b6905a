// Messages of the korvic tools on stderr.
#include "say.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "korvic.h"
#include "text.h"

// Builds each message on stderr from a prefix and a formatted text, and turns a failed library
// call into such messages plus an exit status.
const char *say_prog = "korvic";
bool say_verbose = false;
const char *say_where = nullptr;

void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs(say_prog, stderr);
    fputs(": ", stderr);
    if (say_where) {
        fputs(say_where, stderr);
        fputs(": ", stderr);
    }
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

static bool ends_with(const std::string &s, const char *tail)
{
    // The size check comes first, since s.size() - n would wrap around for a shorter s.
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int lib_fail(korvic_session *s, const char *what)
{
    std::string e = korvic_last_error();
    if (!e.empty())
        say("%s", text_printable(e.c_str()).c_str());
    else
        say("%s failed", what);
    std::string said = text_printable(korvic_s_server_message(s));
    // The server's words follow only an error ending in this text and only when there are any.
    if (ends_with(e, ": server disconnected") && !said.empty()) say("the server said: %s", said.c_str());
    return kExitFail;
}
