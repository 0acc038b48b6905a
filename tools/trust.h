// Host-key trust of the korvic tools: --pin wins, else the pins file's line
// for the server (pins.h), else first contact: on a terminal the user is
// asked and a trusted key is saved to the pins file; without one the key is
// refused.
#pragma once
#include <string>

#include "korvic.h"
#include "options.h"

// The fingerprint a connection is checked against, and where it came from.
struct trust_pin {
    std::string fp;     // "SHA256:..."; empty: none known, first contact
    std::string from;   // "--pin", or "PATH:LINE" of the pins file
    std::string path;   // the pins file (where first contact saves); empty with --pin or without a home folder
};

// The pin for o.host and o.port (--pin only for the destination: a jump
// host's options carry none). 0, or kExitFail after saying that the pins
// file is unreadable (no connection is made then).
int trust_find(const conn_options &o, trust_pin *p);

// After a connect that failed with rc: when the host key did not match
// (KORVIC_ERR_HOSTKEY), says which pin it failed and what to do.
void trust_mismatch_advice(int rc, const conn_options &o, const trust_pin &p);

// After s connected with no pin: on a terminal shows the fingerprint, asks,
// and saves the key to path (empty: this run only); without a terminal
// refuses, naming the pins line (and for the destination the --pin) that
// would trust it. 0 trusted; kExitFail after disconnecting s.
int trust_first_contact(korvic_session *s, const conn_options &o, const std::string &path);

// Connects s to o.host:o.port (o.timeout_ms), directly or, when via is not
// null, through that connected and authenticated session
// (korvic_s_connect_via), with the host key checked as above; with -v says
// the negotiated algorithms and the fingerprint. 0 connected and trusted;
// else an exit status after saying why, with no connection left on s.
int trust_connect(korvic_session *s, korvic_session *via, const conn_options &o);
