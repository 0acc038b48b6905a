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

int trust_first_contact(const conn_options &o, const std::string &path)
{
    std::string fp = korvic_host_fingerprint();
    std::string key = pins_key(o.host, o.port);
    if (!term_interactive()) {
        korvic_disconnect();
        say("host key of %s is not pinned; its fingerprint is %s", key.c_str(), fp.c_str());
        say("refusing without a terminal: pass --pin %s, or add the line '%s %s' to %s", fp.c_str(),
            key.c_str(), fp.c_str(), path.empty() ? "the pins file" : path.c_str());
        return kExitFail;
    }
    fprintf(stderr,
            "The host key of %s is not known.\n"
            "Its fingerprint is %s.\n",
            key.c_str(), fp.c_str());
    std::string answer;
    std::string q = "Trust it and save it to " + (path.empty() ? std::string("(no pins file)") : path) +
                    "? (yes/no) ";
    for (;;) {
        if (!term_read_line(q.c_str(), &answer)) answer = "no";
        if (answer == "yes" || answer == "no") break;
        q = "Please type 'yes' or 'no': ";
    }
    if (answer != "yes") {
        korvic_disconnect();
        say("host key of %s not trusted", key.c_str());
        return kExitFail;
    }
    std::string err;
    if (path.empty())
        say("no home folder: host key trusted for this run only");
    else if (!pins_add(path, o.host, o.port, fp, &err))
        say("could not save the pin (%s): host key trusted for this run only", err.c_str());
    else
        fprintf(stderr, "Saved %s %s to %s.\n", key.c_str(), fp.c_str(), path.c_str());
    return 0;
}

int trust_connect(const conn_options &o)
{
    trust_pin p;
    if (trust_find(o, &p) != 0) return kExitFail;
    VSAY("connecting to %s", pins_key(o.host, o.port).c_str());
    int rc = korvic_connect(o.host.c_str(), o.port, p.fp.empty() ? nullptr : p.fp.c_str(), o.timeout_ms);
    if (rc != 0) {
        int code = lib_fail("connect");
        trust_mismatch_advice(rc, o, p);
        return code;
    }
    VSAY("negotiated %s", text_printable(korvic_negotiated()).c_str());
    VSAY("host key %s%s%s", text_printable(korvic_host_fingerprint()).c_str(),
         p.fp.empty() ? " (not pinned)" : " matches ", p.from.c_str());
    if (p.fp.empty()) return trust_first_contact(o, p.path);
    return 0;
}
