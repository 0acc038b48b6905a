// The terminal of the korvic tools: prompts (the question goes to stderr,
// the answer is read from the controlling terminal, /dev/tty, so stdin and
// stdout stay free for data), raw mode and the window size.
#pragma once
#include <stddef.h>

#include <string>

// True when the user sits at a terminal: stdin or stderr is one and the
// controlling terminal can be opened. Batch use (both redirected) is false.
bool term_interactive(void);

// Asks with echo off and reads one line into buf (NUL-terminated, without the
// newline). False on end of input, a read error or a line that does not fit
// cap - 1 bytes; buf is wiped then. Echo is restored on every path, also when
// SIGINT, SIGTERM, SIGHUP or SIGQUIT arrive meanwhile.
bool term_read_secret(const char *prompt, char *buf, size_t cap);

// Asks with echo on and reads one line (at most 1023 bytes) into *answer.
bool term_read_line(const char *prompt, std::string *answer);

// Overwrites n bytes in a way the compiler keeps.
void secret_wipe(void *p, size_t n);

// Puts the terminal on fd in raw mode (cfmakeraw) for an interactive remote
// session. The saved state is restored by term_raw_leave, at exit, and by
// SIGTERM, SIGHUP, SIGQUIT or SIGINT before they take effect. False when fd
// is no terminal.
bool term_raw_enter(int fd);
// Restores what term_raw_enter saved; harmless when nothing was saved.
void term_raw_leave(void);

// The size of the terminal on fd; false (and 80 x 24) when it has none.
bool term_size(int fd, int *cols, int *rows);

// Watches the window size: from now on SIGWINCH makes term_window_fd()
// readable. False when the pipe or the handler cannot be set up.
bool term_watch_window(void);
// The descriptor to poll for a size change; -1 before term_watch_window.
int term_window_fd(void);
// Empties that descriptor once a change was seen (the new size: term_size).
void term_window_drain(void);
