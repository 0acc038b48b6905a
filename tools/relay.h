// The relay of the korvic tools: stdin to a channel, the channel's stdout
// and stderr to ours, and the terminal's window, on one thread.
//
// The session is in non-blocking mode (korvic_s_set_blocking). One poll
// watches stdin while the channel can take more, stdout and stderr while
// output waits for them, the window's descriptor (term.h) and the session's
// event descriptor (korvic_s_fd), with the time korvic_s_timeout gives (no
// time at all when nothing is timed): an idle session makes no system call.
// A full window (RFC 4254 section 5.2) leaves the rest of the input in hand
// and stdin unread until the server grants more; output that stdout does not
// take yet leaves the channel unread, so the channel's window, not our
// memory, holds the server back.
#pragma once
#include <string>

#include "korvic.h"

// One channel as the relay drives it.
struct relay {
    korvic_session *s = nullptr;   // in non-blocking mode
    int ch = -1;
    bool stream = false;           // a stream slot: stderr apart
    bool winch = false;            // send window changes (term_watch_window succeeded)
    std::string skip_to;           // output before this marker (and the marker) is dropped
};

// stdin (when read_stdin; else its end is sent at once) to the channel, the
// channel's stdout and stderr to ours, until the server ended both. 0, or an
// exit status after a message; after a failure of the connection what the
// channel still held is written out before the message.
int relay_run(relay &r, bool read_stdin);

// The remote exit status once the output ended, waited for while the channel
// is open: the status, or kExitFail after a message (no status came).
int relay_exit_status(const relay &r);
