// Jump hosts of the korvic tools (-J, as ssh's ProxyJump). Each hop is a
// session of its own: the first is connected directly, each next one through
// the one before (korvic_s_connect_via), and the destination through the
// last. Each hop's host key is checked against the pins file for its own
// HOST:PORT (trust.h; --pin is the destination's) and each hop logs in with
// the destination's key and password rules (auth.h) as its own user.
// Every message about a hop reads "hop HOST:PORT: ...".
#pragma once
#include <string>
#include <vector>

#include "korvic.h"
#include "options.h"

// The options of jump host j: o's key file, timeout and verbosity with j's
// user, host and port; no pin, no hops of its own, hop set.
conn_options jump_options(const conn_options &o, const jump_host &j);

// How messages name j: "hop HOST:PORT" ("hop [HOST]:PORT" for IPv6).
std::string jump_name(const jump_host &j);

// Reaches the hops of o.jumps in order (connect, trust, log in with
// key_text as auth_run takes it), appending each new session to *hops. 0
// when the last one can carry the destination; else an exit status after a
// message naming the hop, with the sessions made so far left in *hops.
int jump_connect(const conn_options &o, const std::string &key_text, std::vector<korvic_session *> *hops);

// Frees the sessions of *hops, last first (each runs over the one before),
// and empties it.
void jump_free(std::vector<korvic_session *> *hops);
