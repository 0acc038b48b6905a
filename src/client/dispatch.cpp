// Transport message dispatch (RFC 4253 sections 7 to 11, RFC 4251 section 7):
// the gate by key-exchange phase, the generic transport messages, routing to
// the key exchange, user authentication and connection layers; the one way
// the library ends a connection for an error; keepalives.
#include <string.h>

#include "../plat.h"
#include "conn.h"
#include "msg.h"

namespace {


// Message number ranges, RFC 4250 section 4.1.2.
constexpr unsigned KEX_METHOD_FIRST = 30, KEX_METHOD_LAST = 49;
constexpr unsigned USERAUTH_FIRST = 50, USERAUTH_LAST = 79;
constexpr unsigned CONNECTION_FIRST = 80, CONNECTION_LAST = 127;

int is_kex_method_msg(unsigned m)
{
    return m >= KEX_METHOD_FIRST && m <= KEX_METHOD_LAST;
}

int is_kex_msg(unsigned m)
{
    return m == MSG_KEXINIT || m == MSG_NEWKEYS || is_kex_method_msg(m);
}

int is_transport_msg(unsigned m)
{
    return (m >= MSG_DISCONNECT && m <= MSG_DEBUG) || is_kex_msg(m);
}

}   // namespace

int dispatch(conn &c, const uint8_t *payload, size_t n)
{
    if (n == 0) return conn_fail(c, 2, "empty packet");
    unsigned m = payload[0];
    rbuf r;
    rb_init(&r, payload + 1, n - 1);

    if (c.kex_ignore_next && is_kex_method_msg(m)) {     // RFC 4253 section 7: wrong guess
        c.kex_ignore_next = 0;
        return 0;
    }
    if (c.kex_count == 0) {
        // Strict key exchange (OpenSSH PROTOCOL): nothing but the exchange itself
        // until the first NEWKEYS. A DISCONNECT still ends the connection as
        // the server's own decision (RFC 4253 section 11.1).
        if (c.strict_kex) {
            if (!is_kex_msg(m) && m != MSG_DISCONNECT)
                return conn_fail(c, 2, "strict KEX: unexpected message during initial key exchange");
        } else if (!c.kexinit_received) {
            if (!is_transport_msg(m)) return conn_fail(c, 2, "message before KEXINIT");
            if (m != MSG_KEXINIT) c.pre_kexinit_packets++;
        }
    }
    // RFC 4253 section 7.1: between KEXINIT and NEWKEYS only transport
    // messages. Enforced in the initial exchange, which has no keys yet; in a
    // re-exchange the server's messages are still protected by the keys in
    // force and reach their layer, as OpenSSH's client lets them (AsyncSSH
    // sends channel data after its KEXINIT). Our replies are held until our
    // NEWKEYS either way.
    if (c.kex_count == 0 && c.kexinit_received && !c.newkeys_received && !is_transport_msg(m))
        return conn_fail(c, 2, "non-transport message during key exchange");

    switch (m) {
    case MSG_DISCONNECT: {
        // SSH_MSG_DISCONNECT, RFC 4253 section 11.1: the server ended it; its
        // description is kept, printable, for korvic_server_message
        rb_u32(&r);                                     // reason code
        size_t dlen = 0;
        const uint8_t *desc = rb_str(&r, &dlen);        // description
        text_printable(c.server_msg, sizeof c.server_msg, desc, desc ? dlen : 0);
        conn_end(c, END_SERVER, "server disconnected");
        return -1;
    }
    case MSG_IGNORE:
    case MSG_UNIMPLEMENTED:
    case MSG_DEBUG:
        return 0;
    case MSG_KEXINIT:
        return handle_kexinit(c, payload, n);
    case MSG_NEWKEYS:
        return handle_newkeys(c, &r);
    case MSG_KEX_REPLY:
        return handle_kex_reply(c, &r);
    default:
        break;
    }
    if (is_kex_method_msg(m)) return conn_fail(c, 2, "unexpected KEX message");
    if (c.kex_count == 0) return conn_fail(c, 2, "message before key exchange");
    if (m == MSG_SERVICE_ACCEPT) {
        // SSH_MSG_SERVICE_ACCEPT, RFC 4253 section 10
        char name[64];
        rb_cstr(&r, name, sizeof name);                 // service name
        if (r.err || strcmp(name, "ssh-userauth") != 0) return conn_fail(c, 7, "unexpected service accept");
        c.userauth_accepted = 1;
        return 0;
    }
    if (m >= USERAUTH_FIRST && m <= USERAUTH_LAST) return handle_userauth_reply(c, m, &r);
    if (m >= CONNECTION_FIRST && m <= CONNECTION_LAST) return handle_connection_msg(c, m, &r);

    // SSH_MSG_UNIMPLEMENTED, RFC 4253 section 11.4: the reader has already
    // counted this packet, so its number is rx_seq - 1.
    uint8_t reply[5];
    uint32_t seq = c.rx_seq - 1;
    reply[0] = MSG_UNIMPLEMENTED;
    reply[1] = uint8_t(seq >> 24);
    reply[2] = uint8_t(seq >> 16);
    reply[3] = uint8_t(seq >> 8);
    reply[4] = uint8_t(seq);
    send_raw_packet(c, reply, sizeof reply);
    return 0;
}

void send_disconnect(conn &c, uint32_t code, const char *text)
{
    // SSH_MSG_DISCONNECT, RFC 4253 section 11.1
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_DISCONNECT);
    wb_u32(&m, code);                                   // reason code
    wb_cstr(&m, text);                                  // description
    wb_cstr(&m, "");                                    // language tag
    if (!m.err) send_raw_packet(c, m.data, m.len);
    wb_free(&m);
}

void conn_disconnect(conn &c, uint32_t code, const char *text)
{
    if (c.dead) return;                                 // the first reason stays
    // Before the server's identification line it expects no binary packet.
    if (c.version_seen) send_disconnect(c, code, text);
    conn_end(c, END_PROTOCOL, text);
}

void client_tick(conn &c)
{
    if (c.connected != 1 || c.dead) return;
    rekey_if_due(c);
    uint64_t now = plat_now_ms();
    if (c.keepalive_seconds == 0 || now - c.last_keepalive_ms < uint64_t(c.keepalive_seconds) * 1000u) return;
    c.last_keepalive_ms = now;
    // SSH_MSG_GLOBAL_REQUEST, RFC 4254 section 4; OpenSSH's keepalive name
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_GLOBAL_REQUEST);
    wb_cstr(&m, "keepalive@openssh.com");               // request name
    wb_u8(&m, 0);                                       // want reply
    if (!m.err) send_raw_packet(c, m.data, m.len);
    wb_free(&m);
}
