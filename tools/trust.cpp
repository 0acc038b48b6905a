// Host-key trust of the korvic tools.
#include "trust.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "korvic.h"
#include "pins.h"
#include "say.h"
#include "term.h"
#include "text.h"

// Decides whether a server's host key is accepted, around one connection attempt. trust_connect
// drives it: trust_find looks for a pin, the library connects with that pin or with null, and a
// failure is explained by lib_fail and then trust_mismatch_advice. When there was no pin, the
// connection is already up as trust_first_contact decides, so its refusals disconnect the session
// before they return. The trust_pin filled at the start carries the pin, its origin and the save
// path through these steps.
int trust_find(const conn_options &o, trust_pin *p)
{
    if (o.have_pin) {
        p->fp = o.pin;
        p->from = "--pin";
        return 0;
    }
    p->path = pins_path();
    std::vector<pin_entry> pins;
    std::string err;
    // Without a path nothing is loaded, so the search below finds no pin and the server counts as
    // a first contact. A file that fails to load stops the run instead, since a stored pin might
    // otherwise be passed over.
    if (!p->path.empty() && !pins_load(p->path, &pins, &err)) {
        say("pins file: %s", err.c_str());
        say("fix or remove that line; no connection is made while the file is unreadable");
        return kExitFail;
    }
    if (const pin_entry *e = pins_find(pins, o.host, o.port)) {
        p->fp = e->fp;
        p->from = p->path + ":" + std::to_string(e->line);
    }
    return 0;
}

void trust_mismatch_advice(int rc, const conn_options &o, const trust_pin &p)
{
    if (rc == KORVIC_ERR_HOSTKEY && o.have_pin)
        say("the server's host key does not match the pin given with --pin");
    else if (rc == KORVIC_ERR_HOSTKEY)
        say("the host key stored for this server in %s changed: remove that line only if you know why",
            p.from.c_str());
}

int trust_first_contact(korvic_session *s, const conn_options &o, const std::string &path)
{
    // Held as a string of our own, since the refusal below prints it after the disconnect.
    std::string fp = korvic_s_host_fingerprint(s);
    std::string key = pins_key(o.host, o.port);
    const char *file = path.empty() ? "the pins file" : path.c_str();
    if (!term_interactive()) {
        korvic_s_disconnect(s);
        say("host key of %s is not pinned; its fingerprint is %s", key.c_str(), fp.c_str());
        if (o.hop)   // --pin is the destination's
            say("refusing without a terminal: add the line '%s %s' to %s", key.c_str(), fp.c_str(), file);
        else
            say("refusing without a terminal: pass --pin %s, or add the line '%s %s' to %s", fp.c_str(),
                key.c_str(), fp.c_str(), file);
        return kExitFail;
    }
    fprintf(stderr,
            "The host key of %s%s is not known.\n"
            "Its fingerprint is %s.\n",
            o.hop ? "jump host " : "", key.c_str(), fp.c_str());
    std::string answer;
    std::string q = "Trust it and save it to " + (path.empty() ? std::string("(no pins file)") : path) +
                    "? (yes/no) ";
    for (;;) {
        // A failed read, from end of input or a line over 1023 bytes, counts as "no", so the loop
        // cannot spin on a closed terminal. Other answers, such as "y" or "Yes", are asked again.
        if (!term_read_line(q.c_str(), &answer)) answer = "no";
        if (answer == "yes" || answer == "no") break;
        q = "Please type 'yes' or 'no': ";
    }
    if (answer != "yes") {
        korvic_s_disconnect(s);
        say("host key of %s not trusted", key.c_str());
        return kExitFail;
    }
    std::string err;
    // A key that cannot be saved does not undo the user's yes: all three branches go on to return
    // 0.
    if (path.empty())
        say("no home folder: host key trusted for this run only");
    else if (!pins_add(path, o.host, o.port, fp, &err))
        say("could not save the pin (%s): host key trusted for this run only", err.c_str());
    else
        fprintf(stderr, "Saved %s %s to %s.\n", key.c_str(), fp.c_str(), path.c_str());
    return 0;
}

int trust_connect(korvic_session *s, korvic_session *via, const conn_options &o)
{
    trust_pin p;
    if (trust_find(o, &p) != 0) return kExitFail;
    // Null, not an empty string, stands for no pin.
    const char *pin = p.fp.empty() ? nullptr : p.fp.c_str();
    int rc;
    if (via) {
        VSAY("connecting to %s through the jump host", pins_key(o.host, o.port).c_str());
        rc = korvic_s_connect_via(s, via, o.host.c_str(), o.port, pin, o.timeout_ms);
    } else {
        VSAY("connecting to %s", pins_key(o.host, o.port).c_str());
        rc = korvic_s_connect(s, o.host.c_str(), o.port, pin, o.timeout_ms);
    }
    if (rc != 0) {
        // The library's own message comes first, then the advice on which pin failed; the advice
        // stays silent for other errors.
        int code = lib_fail(s, via ? "connect_via" : "connect");
        trust_mismatch_advice(rc, o, p);
        return code;
    }
    VSAY("negotiated %s", text_printable(korvic_s_negotiated(s)).c_str());
    VSAY("host key %s%s%s", text_printable(korvic_s_host_fingerprint(s)).c_str(),
         p.fp.empty() ? " (not pinned)" : " matches ", p.from.c_str());
    if (p.fp.empty()) return trust_first_contact(s, o, p.path);
    return 0;
}
