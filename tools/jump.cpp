// Jump hosts of the korvic tools.
#include "jump.h"

#include <string>
#include <vector>

#include "auth.h"
#include "korvic.h"
#include "pins.h"
#include "say.h"
#include "trust.h"

conn_options jump_options(const conn_options &o, const jump_host &j)
{
    conn_options h;
    h.port = j.port;
    h.keyfile = o.keyfile;
    h.timeout_ms = o.timeout_ms;
    h.verbose = o.verbose;
    h.user = j.user;
    h.host = j.host;
    h.hop = true;
    return h;
}

std::string jump_name(const jump_host &j)
{
    return "hop " + pins_key(j.host, j.port);
}

int jump_connect(const conn_options &o, const std::string &key_text, std::vector<korvic_session *> *hops)
{
    int code = 0;
    std::string name;
    for (const jump_host &j : o.jumps) {
        conn_options h = jump_options(o, j);
        name = jump_name(j);
        say_where = name.c_str();
        korvic_session *s = korvic_session_new();
        if (!s) {
            say("out of memory for a session");
            code = kExitFail;
            break;
        }
        korvic_session *via = hops->empty() ? nullptr : hops->back();
        hops->push_back(s);
        if (o.timeout_ms > 0) korvic_s_set_timeouts(s, o.timeout_ms, o.timeout_ms, 0);
        code = trust_connect(s, via, h);
        if (code == 0) code = auth_run(s, h, key_text);
        if (code != 0) break;
    }
    say_where = nullptr;
    return code;
}

void jump_free(std::vector<korvic_session *> *hops)
{
    while (!hops->empty()) {
        korvic_session_free(hops->back());
        hops->pop_back();
    }
}
