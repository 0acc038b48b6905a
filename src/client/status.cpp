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

static void init_record(void)
{
    memset(&C, 0, sizeof C);
    plat_mutex_init_shared(&C.lock);
    pthread_mutex_init(&C.st_lock, nullptr);
    pthread_mutex_init(&C.io_lock, nullptr);
    C.sock = -1;
    C.exec_chan = -1;
    wb_init(&C.inbuf, 0);
    wb_init(&C.outbuf, 0);
    wb_init(&C.held, 0);
    wb_init(&C.kexinit_ours, 0);
    wb_init(&C.kexinit_theirs, 0);
    wb_init(&C.shared_secret, 0);
    wb_init(&C.exec_out, 0);
    wb_init(&C.exec_err, 0);
    wb_init(&C.dh_public, 0);
    C.connect_timeout_ms = 20000;
    C.io_timeout_ms = 30000;
    C.rekey_bytes = REKEY_BYTES_DEFAULT;
    C.rekey_packets = REKEY_PACKETS_DEFAULT;
    C.rekey_interval_ms = REKEY_INTERVAL_MS_DEFAULT;
    (void)ko_sodium_init();
    C.initialised = 1;
}

void c_init(void)
{
    pthread_once(&s_once, init_record);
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
    for (int i = 0; i < CHAN_MAX; i++) chan_reset(c.chans[i]);
    lock_status();
    reset_buf(&c.exec_out);
    reset_buf(&c.exec_err);
    unlock_status();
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

void lock_c(void)
{
    pthread_mutex_lock(&C.lock);
    C.lock_depth++;   // only the holder counts, so the record keeps it
}

void unlock_c(void)
{
    if (--C.lock_depth == 0) status_publish();
    pthread_mutex_unlock(&C.lock);
}

void status_publish(void)
{
    static_assert(sizeof C.st_fp == sizeof C.host_fp, "fingerprint copy");
    static_assert(sizeof C.st_negotiated == sizeof C.negotiated, "negotiated copy");
    static_assert(sizeof C.st_server_msg == sizeof C.server_msg, "server message copy");
    lock_status();
    C.st_up = conn_up(C);
    memcpy(C.st_fp, C.host_fp, sizeof C.st_fp);
    memcpy(C.st_negotiated, C.negotiated, sizeof C.st_negotiated);
    memcpy(C.st_server_msg, C.server_msg, sizeof C.st_server_msg);
    unlock_status();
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
static void status_refresh(void)
{
    c_init();
    if (pthread_mutex_trylock(&C.lock) != 0) return;   // a step runs: its last release published
    status_publish();
    pthread_mutex_unlock(&C.lock);
}

// A fresh status copy of the text at from (n bytes) into the thread's out.
static const char *status_text(char *out, const char *from, size_t n)
{
    status_refresh();
    lock_status();
    memcpy(out, from, n);
    unlock_status();
    return out;
}

const char *korvic_host_fingerprint(void)
{
    char *fp = thread_texts_self()->fp;
    return status_text(fp, C.st_fp, sizeof C.st_fp);
}

const char *korvic_negotiated(void)
{
    char *text = thread_texts_self()->negotiated;
    return status_text(text, C.st_negotiated, sizeof C.st_negotiated);
}

const char *korvic_server_message(void)
{
    char *text = thread_texts_self()->server_msg;
    return status_text(text, C.st_server_msg, sizeof C.st_server_msg);
}

int korvic_is_connected(void)
{
    status_refresh();
    lock_status();
    int up = int(C.st_up);
    unlock_status();
    return up;
}

int korvic_read_only(void)
{
    return 1;
}

int korvic_set_timeouts(int connect_ms, int io_ms, int reserved_ms)
{
    c_init();
    if (connect_ms < 0 || io_ms < 0 || reserved_ms < 0) {
        set_err("set_timeouts: negative");
        return -1;
    }
    lock_c();
    if (connect_ms) C.connect_timeout_ms = connect_ms;
    if (io_ms) C.io_timeout_ms = io_ms;
    unlock_c();
    return 0;
}

int korvic_keepalive(uint32_t seconds)
{
    c_init();
    if (seconds > 3600) {
        set_err("keepalive: bad interval");
        return -1;
    }
    lock_c();
    C.keepalive_seconds = seconds;
    unlock_c();
    return 0;
}

}   // extern "C"
