// Messages of the korvic tools on stderr: "PROG: text", one line each.
// Everything of a tool's own goes there; stdout carries only what the server sends.
#pragma once
#include "korvic.h"

// The exit status of a failure of the client, the library or the connection (as ssh).
constexpr int kExitFail = 255;

// The tool's name before each message ("korvic-exec"); main sets it first.
extern const char *say_prog;
// -v: VSAY prints.
extern bool say_verbose;
// The server the messages are about when it is not the destination ("hop
// HOST:PORT" while a jump host is reached); null for the destination.
extern const char *say_where;

// One line on stderr: the tool's name, ": ", say_where and ": " when it is
// set, the text, a newline.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define VSAY(...)                            \
    do {                                     \
        if (say_verbose) say(__VA_ARGS__);   \
    } while (0)

// A library call on s failed: says its message (or "WHAT failed" when it
// left none), and when the server ended the connection, s's server's own
// words on a line of their own. Server-supplied text is shown as printable
// ASCII only. Returns kExitFail.
int lib_fail(korvic_session *s, const char *what);
