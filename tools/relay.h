// The relay of the korvic tools: one thread moves stdin to a channel and the
// channel's stdout and stderr to ours, and follows the terminal's window.
//
// The thread polls stdin (and the window's descriptor, term.h) for a short
// slice, then reads the channel's stdout and stderr with short timeouts. A
// write to the channel runs on a thread of its own: it may wait for the
// server's window (RFC 4254 section 5.2), which the server may grant only
// once its command got rid of output we have still to read.
#pragma once
#include <string>

// One channel as the relay drives it.
struct relay {
    int ch = -1;
    bool stream = false;       // a stream slot: stderr apart
    bool winch = false;        // send window changes (term_watch_window succeeded)
    std::string skip_to;       // output before this marker (and the marker) is dropped
};

// stdin (when read_stdin; else its end is sent at once) to the channel, the
// channel's stdout and stderr to ours, until the server ended both. 0, or an
// exit status after a message; after a failure of the connection what the
// channel still held is written out before the message.
int relay_run(relay &r, bool read_stdin);

// The remote exit status once the output ended, waited for while the channel
// is open: the status, or kExitFail after a message (no status came).
int relay_exit_status(const relay &r);
