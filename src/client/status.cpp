// The record, its preparation, the last-error text, and the version, status
// and configuration calls.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

conn C;
static pthread_once_t s_once = PTHREAD_ONCE_INIT;

// Texts kept per thread, as errno is: each thread reads the message of its own
// last failure and its own copies of the status texts. They live in a block per
// thread behind a pthread key rather than in compiler thread-local storage, so
// the shared library needs nothing of the dynamic loader at run time.
struct thread_texts {
    char err[512];                        // last-error text
    char fp[sizeof C.st_fp];              // korvic_host_fingerprint's copy
    char negotiated[sizeof C.st_negotiated];  // korvic_negotiated's copy
    char server_msg[sizeof C.st_server_msg];  // korvic_server_message's copy
    conn *session;                        // the session of the call running on this thread
};
static pthread_once_t s_texts_once = PTHREAD_ONCE_INIT;
static pthread_key_t s_texts_key;
static int s_texts_key_ok;
// Shared by the threads whose own block could not be allocated (out of memory):
// the texts may then mix, but each stays NUL-terminated within its size.
static thread_texts s_texts_spare;

static void texts_key_init(void)
{
    s_texts_key_ok = pthread_key_create(&s_texts_key, free) == 0;
}

static thread_texts *thread_texts_self(void)
{
    pthread_once(&s_texts_once, texts_key_init);
    if (!s_texts_key_ok) return &s_texts_spare;
    void *p = pthread_getspecific(s_texts_key);
    if (p) return static_cast<thread_texts *>(p);
    p = calloc(1, sizeof(thread_texts));
    if (!p) return &s_texts_spare;
    if (pthread_setspecific(s_texts_key, p) != 0) {
        free(p);
        return &s_texts_spare;
    }
    return static_cast<thread_texts *>(p);
}

void conn_init(conn &c)
{
    memset(&c, 0, sizeof c);
    plat_mutex_init_shared(&c.lock);
    pthread_mutex_init(&c.st_lock, nullptr);
    pthread_mutex_init(&c.io_lock, nullptr);
    c.sock = -1;
    c.exec_chan = -1;
    c.chan_count = CHAN_MAX;
    c.efd = -1;
    c.efd_sock = -1;
    c.pend.slot = -1;
    c.pend.fd = -1;
    wb_init(&c.inbuf, 0);
    wb_init(&c.outbuf, 0);
    wb_init(&c.held, 0);
    wb_init(&c.kexinit_ours, 0);
    wb_init(&c.kexinit_theirs, 0);
    wb_init(&c.shared_secret, 0);
    wb_init(&c.exec_out, 0);
    wb_init(&c.exec_err, 0);
    wb_init(&c.dh_public, 0);
    c.connect_timeout_ms = 20000;
    c.io_timeout_ms = 30000;
    c.rekey_bytes = REKEY_BYTES_DEFAULT;
    c.rekey_packets = REKEY_PACKETS_DEFAULT;
    c.rekey_interval_ms = REKEY_INTERVAL_MS_DEFAULT;
    c.initialised = 1;
}

static void init_default(void)
{
    (void)ko_sodium_init();
    conn_init(C);
}

void c_init(void)
{
    pthread_once(&s_once, init_default);
}

int no_session(const char *name)
{
    set_err("%s: no session", name);
    return -1;
}

session_scope::session_scope(conn *s)
{
    thread_texts *t = thread_texts_self();
    prev = t->session;
    t->session = s;
}

session_scope::~session_scope()
{
    thread_texts_self()->session = prev;
}

void set_err(const char *fmt, ...)
{
    char *err = thread_texts_self()->err;
    char t[sizeof(thread_texts::err)];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t, sizeof t, fmt, ap);   // formats into a copy: arguments may point into err
    va_end(ap);
    size_t len = n < 0 ? 0 : (size_t(n) < sizeof t ? size_t(n) : sizeof t - 1);
    t[len] = 0;
    memcpy(err, t, len + 1);   // the message and its NUL, nothing of the stack beyond
    conn *s = thread_texts_self()->session;
    if (s) {
        lock_status(*s);
        memcpy(s->last_err, t, len + 1);
        unlock_status(*s);
    }
}

void text_copy(char *dst, size_t size, const char *src)
{
    size_t n = src ? strnlen(src, size - 1) : 0;
    memmove(dst, src ? src : "", n);
    ko_wipe(dst + n, size - n);
}

void text_printable(char *dst, size_t size, const uint8_t *p, size_t n)
{
    size_t k = 0;
    for (; k < n && k + 1 < size; k++) dst[k] = p[k] >= 0x20 && p[k] < 0x7F ? char(p[k]) : '?';
    dst[k] = 0;
}

static void reset_buf(wbuf *b)
{
    wb_free(b);
    wb_init(b, 0);
}

void conn_clear_session(conn &c)
{
    c.connected = 0;
    c.host_fp[0] = 0;
    c.negotiated[0] = 0;
    c.server_version[0] = 0;
    reset_buf(&c.inbuf);
    reset_buf(&c.outbuf);
    c.outq_off = 0;
    c.outq_appended = 0;
    c.outq_moved_ms = 0;
    c.version_seen = 0;
    c.pre_version_lines = 0;
    c.userauth_accepted = 0;
    c.userauth_requested = 0;
    c.pk_ok = 0;
    c.exec_status_seen = 0;
    c.auth_methods[0] = 0;
    ko_wipe(c.kbd_answer, sizeof c.kbd_answer);
    c.sock = -1;
    ko_wipe(&c.dir_in, sizeof c.dir_in);
    ko_wipe(&c.dir_out, sizeof c.dir_out);
    ko_wipe(&c.dir_in_next, sizeof c.dir_in_next);
    ko_wipe(&c.dir_out_next, sizeof c.dir_out_next);
    c.kex_count = 0;
    c.strict_kex = 0;
    c.rx_predecrypted = 0;
    c.rx_seq = 0;
    c.tx_seq = 0;
    c.kex_in_progress = 0;
    c.kexinit_received = 0;
    c.newkeys_sent = 0;
    c.newkeys_received = 0;
    c.kex_reply_done = 0;
    c.kex_ignore_next = 0;
    reset_buf(&c.kexinit_ours);
    reset_buf(&c.kexinit_theirs);
    reset_buf(&c.held);
    c.kex_kind = 0;
    c.hostkey_alg[0] = 0;
    c.cipher_kind[0] = c.cipher_kind[1] = 0;
    c.mac_kind[0] = c.mac_kind[1] = 0;
    ko_wipe(c.session_id, sizeof c.session_id);
    c.session_id_len = 0;
    ko_wipe(c.exchange_hash, sizeof c.exchange_hash);
    c.exchange_hash_len = 0;
    reset_buf(&c.shared_secret);
    ko_wipe(c.x25519_private, sizeof c.x25519_private);
    ko_wipe(c.x25519_public, sizeof c.x25519_public);
    c.authenticated = 0;
    for (uint32_t i = 0; i < chan_slots(c); i++) chan_reset(chan_at(c, i));
    lock_status(c);
    reset_buf(&c.exec_out);
    reset_buf(&c.exec_err);
    unlock_status(c);
    c.exec_result = 0;
    c.last_keepalive_ms = 0;
    c.dead = 0;
    c.disc_reason[0] = 0;
    c.end_kind = END_NONE;
    c.server_msg[0] = 0;
    c.test_mode = 0;
    c.test_plain_input = 0;
    ko_wipe(&c.dh_private, sizeof c.dh_private);
    reset_buf(&c.dh_public);
    ko_wipe(c.mlkem_dk, sizeof c.mlkem_dk);
    memset(c.mlkem_ek, 0, sizeof c.mlkem_ek);
    c.kbd_outstanding = 0;
    c.auth_outstanding = 0;
    c.exec_chan = -1;
    memset(c.first_hostkey_sha, 0, sizeof c.first_hostkey_sha);
    c.pre_kexinit_packets = 0;
    c.tx_bytes_since_kex = c.rx_bytes_since_kex = 0;
    c.tx_packets_since_kex = c.rx_packets_since_kex = 0;
    c.last_kex_ms = 0;
}

void lock_c(conn &c)
{
    pthread_mutex_lock(&c.lock);
    c.lock_depth++;   // only the holder counts, so the record keeps it
}

void unlock_c(conn &c)
{
    if (--c.lock_depth == 0) status_publish(c);
    pthread_mutex_unlock(&c.lock);
}

void status_publish(conn &c)
{
    static_assert(sizeof c.st_fp == sizeof c.host_fp, "fingerprint copy");
    static_assert(sizeof c.st_negotiated == sizeof c.negotiated, "negotiated copy");
    static_assert(sizeof c.st_server_msg == sizeof c.server_msg, "server message copy");
    lock_status(c);
    c.st_up = conn_up(c);
    memcpy(c.st_fp, c.host_fp, sizeof c.st_fp);
    memcpy(c.st_negotiated, c.negotiated, sizeof c.st_negotiated);
    memcpy(c.st_server_msg, c.server_msg, sizeof c.st_server_msg);
    unlock_status(c);
}

extern "C" {

int korvic_version(int *major, int *minor, int *patch)
{
    if (!major || !minor || !patch) {
        set_err("version: bad argument");
        return -1;
    }
    *major = 1;
    *minor = 0;
    *patch = 0;
    return 0;
}

const char *korvic_version_string(void)
{
    return "1.0.0";
}

const char *korvic_last_error(void)
{
    return thread_texts_self()->err;   // needs no prepared record
}

// The status calls read the copy that the last release of the record lock
// published; when no step runs now they publish a fresh one first. Either
// way they wait for a state copy at most, never for a step. Texts are copied
// into the calling thread's own buffer.
static void status_refresh(conn &c)
{
    if (pthread_mutex_trylock(&c.lock) != 0) return;   // a step runs: its last release published
    status_publish(c);
    pthread_mutex_unlock(&c.lock);
}

// A fresh status copy of the text at from (n bytes) into the thread's out.
static const char *status_text(conn &c, char *out, const char *from, size_t n)
{
    status_refresh(c);
    lock_status(c);
    memcpy(out, from, n);
    unlock_status(c);
    return out;
}

int korvic_s_last_error(korvic_session *s, char *buf, int cap)
{
    if (!s) return no_session("last_error");
    if (!buf || cap < 1) {
        set_err("last_error: bad buffer");
        return -1;
    }
    lock_status(*s);
    size_t n = strnlen(s->last_err, sizeof s->last_err - 1);
    if (n > size_t(cap) - 1) n = size_t(cap) - 1;
    memcpy(buf, s->last_err, n);
    buf[n] = 0;
    unlock_status(*s);
    return int(n);
}

const char *korvic_s_host_fingerprint(korvic_session *s)
{
    c_init();
    char *fp = thread_texts_self()->fp;
    if (!s) {
        fp[0] = 0;
        return fp;
    }
    return status_text(*s, fp, s->st_fp, sizeof s->st_fp);
}

const char *korvic_s_negotiated(korvic_session *s)
{
    c_init();
    char *text = thread_texts_self()->negotiated;
    if (!s) {
        text[0] = 0;
        return text;
    }
    return status_text(*s, text, s->st_negotiated, sizeof s->st_negotiated);
}

const char *korvic_s_server_message(korvic_session *s)
{
    c_init();
    char *text = thread_texts_self()->server_msg;
    if (!s) {
        text[0] = 0;
        return text;
    }
    return status_text(*s, text, s->st_server_msg, sizeof s->st_server_msg);
}

int korvic_s_is_connected(korvic_session *s)
{
    c_init();
    if (!s) return 0;
    status_refresh(*s);
    lock_status(*s);
    int up = int(s->st_up);
    unlock_status(*s);
    return up;
}

int korvic_read_only(void)
{
    return 1;
}

static int set_timeouts_in(conn &c, int connect_ms, int io_ms, int reserved_ms)
{
    if (connect_ms < 0 || io_ms < 0 || reserved_ms < 0) {
        set_err("set_timeouts: negative");
        return -1;
    }
    lock_c(c);
    if (connect_ms) c.connect_timeout_ms = connect_ms;
    if (io_ms) c.io_timeout_ms = io_ms;
    unlock_c(c);
    return 0;
}

int korvic_s_set_timeouts(korvic_session *s, int connect_ms, int io_ms, int reserved_ms)
{
    c_init();
    if (!s) return no_session("set_timeouts");
    session_scope in(s);
    return set_timeouts_in(*s, connect_ms, io_ms, reserved_ms);
}

static int keepalive_in(conn &c, uint32_t seconds)
{
    if (seconds > 3600) {
        set_err("keepalive: bad interval");
        return -1;
    }
    lock_c(c);
    c.keepalive_seconds = seconds;
    unlock_c(c);
    return 0;
}

int korvic_s_keepalive(korvic_session *s, uint32_t seconds)
{
    c_init();
    if (!s) return no_session("keepalive");
    session_scope in(s);
    return keepalive_in(*s, seconds);
}

// The default session's forms.
const char *korvic_host_fingerprint(void) { return korvic_s_host_fingerprint(&C); }
const char *korvic_negotiated(void) { return korvic_s_negotiated(&C); }
const char *korvic_server_message(void) { return korvic_s_server_message(&C); }
int korvic_is_connected(void) { return korvic_s_is_connected(&C); }
int korvic_set_timeouts(int connect_ms, int io_ms, int reserved_ms)
{
    return korvic_s_set_timeouts(&C, connect_ms, io_ms, reserved_ms);
}
int korvic_keepalive(uint32_t seconds) { return korvic_s_keepalive(&C, seconds); }

}   // extern "C"
