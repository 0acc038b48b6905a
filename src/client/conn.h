// The connection record and the client module's internal interfaces.
// All state of the one SSH connection lives in C. Functions that take a
// conn & work on that record; the exported calls use C directly.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "../buf.h"
#include "../crypto/crypto.h"

// ---- Per-direction packet protection ----

enum : uint32_t {
    CIPHER_NONE = 0,
    CIPHER_CHACHA20_POLY1305 = 1,
    CIPHER_AES128_GCM = 2,
    CIPHER_AES256_GCM = 3,
    CIPHER_AES128_CTR = 4,
    CIPHER_AES256_CTR = 5,
};
enum : uint32_t { MAC_NONE = 0, MAC_HMAC_SHA256 = 1, MAC_HMAC_SHA256_ETM = 2 };

struct dir_state {
    uint32_t cipher;
    uint32_t mac;
    uint8_t len_key[32];    // chacha20-poly1305: key for the length field
    uint8_t main_key[32];   // chacha20-poly1305: key for the rest and the Poly1305 key
    ko_gcm_ctx gcm;         // aes-gcm: schedule, H, nonce
    ko_aesctr_ctx ctr;      // aes-ctr: schedule, running counter
    uint8_t mac_key[32];    // hmac-sha2-256 and its etm form
};

// ---- Channel slot; its index is the client's channel number ----

constexpr int CHAN_MAX = 8;
constexpr uint32_t CHAN_WINDOW = 0x200000;
constexpr uint32_t CHAN_MAXPKT = 0x8000;

struct chan {
    uint32_t in_use;
    uint32_t local_id;
    uint32_t remote_id;
    uint32_t local_window;
    uint32_t remote_window;
    uint32_t confirmed;
    uint32_t eof_sent;
    uint32_t close_sent;
    uint32_t eof_received;
    uint32_t kind;            // 0 after open, 2 once a command runs on it
    wbuf rx;
    // Debts of a freed slot: RFC 4254 section 5.3 lets a number be reused only
    // after CLOSE went both ways.
    uint32_t close_owed;      // our CLOSE is out, the server's is not in
    uint32_t confirm_owed;    // freed before its confirmation arrived
    uint32_t subsys_pending;  // a subsystem request awaits its answer
    int32_t subsys_answer;    // 0 none yet, 1 success, -1 failure
};

// ---- The record ----

struct conn {
    uint32_t initialised;
    pthread_mutex_t lock;
    char host[256];
    uint32_t port;
    uint32_t connected;
    char pin[65];
    char host_fp[80];
    char negotiated[384];
    char server_version[256];
    wbuf inbuf;
    wbuf outbuf;
    uint32_t version_seen;
    int32_t pre_version_lines;
    uint32_t userauth_accepted;
    uint32_t pk_ok;
    uint32_t exit_status_seen;
    char auth_methods[192];
    char kbd_answer[257];
    int32_t sock;
    dir_state dir_in;
    dir_state dir_out;
    dir_state dir_in_next;
    dir_state dir_out_next;
    uint32_t kex_count;
    uint32_t strict_kex;
    uint64_t rx_predecrypted;
    uint32_t rx_seq;
    uint32_t tx_seq;
    uint32_t kex_in_progress;
    uint32_t kexinit_received;
    uint32_t newkeys_sent;
    uint32_t newkeys_received;
    uint32_t kex_reply_done;
    uint32_t kex_ignore_next;
    wbuf kexinit_ours;
    wbuf kexinit_theirs;
    wbuf held;
    uint32_t kex_kind;        // 1 curve25519-sha256, 2 dh group14-sha256, 3 dh group16-sha512
    char hostkey_alg[32];
    uint32_t cipher_kind[2];  // [0] client to server, [1] server to client
    uint32_t mac_kind[2];
    uint8_t session_id[64];
    uint64_t session_id_len;
    uint8_t exchange_hash[64];
    uint64_t exchange_hash_len;
    wbuf shared_secret;
    uint8_t x25519_private[32];
    uint8_t x25519_public[32];
    uint32_t authenticated;
    char user[65];
    uint32_t auth_method;     // 1 password, 2 public key, 3 keyboard-interactive
    char secret[257];
    char *key_text;           // heap copy owned by the record
    char key_passphrase[257];
    chan chans[CHAN_MAX];
    wbuf exec_out;
    wbuf exec_err;
    int32_t exit_code;
    int32_t connect_timeout_ms;
    int32_t io_timeout_ms;
    uint64_t last_keepalive_ms;
    uint32_t keepalive_seconds;
    uint32_t dead;
    char disc_reason[160];
    uint32_t test_mode;
    uint32_t test_plain_input;
    ko_bn dh_private;
    wbuf dh_public;
    // Cleared on a new connection and by korvic_disconnect, like the fields above.
    uint32_t kbd_outstanding;  // keyboard-interactive request sent, no verdict yet
    int32_t exec_chan;         // slot of the running command, -1 when none
    uint8_t first_hostkey_sha[32];  // SHA-256 of the first exchange's host-key blob
};

extern conn C;

// ---- Frame (status.cpp) ----

// Prepares C once (thread-safe); also runs sodium's initialisation.
void c_init(void);
// printf-style into the last-error text, cut to 511 bytes.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Resets every per-connection field to its initial value (buffers wiped).
void conn_clear_session(conn &c);
inline void lock_c() { pthread_mutex_lock(&C.lock); }
inline void unlock_c() { pthread_mutex_unlock(&C.lock); }

// ---- Transport: identification, packets, dispatch (ident.cpp, packet.cpp,
// protect.cpp, dispatch.cpp, connect.cpp) ----

// Client identification line; 0, or -3 with "connect: failed to send banner".
int send_version_banner(void);
// One read step: waits up to 50 ms, appends what arrives to inbuf. Bytes read,
// 0 for nothing, -1 on close, error or when inbuf cannot grow.
int sock_read_some(void);
// Appends n bytes to inbuf, then handles every complete line or packet.
// 0, or -1 once the connection has failed (dead set).
int conn_feed(conn &c, const uint8_t *p, size_t n);
// Frames, protects and sends one payload (or holds it back during a key
// exchange). A failure only sets dead.
void send_raw_packet(conn &c, const uint8_t *payload, size_t n);
// Gates a verified payload by key-exchange phase and routes it.
int dispatch(conn &c, const uint8_t *payload, size_t n);
// Ends the connection for a protocol failure: one DISCONNECT, reason kept.
void conn_disconnect(conn &c, uint32_t code, const char *text);
// Keepalive, when due.
void client_tick(void);

// ---- Key exchange (negotiate.cpp, kex_reply.cpp, newkeys.cpp) ----

// Builds and sends the client's KEXINIT.
void send_kexinit(conn &c);
// Server KEXINIT, whole payload (message number included). 0, or -1 after
// the connection was closed.
int handle_kexinit(conn &c, const uint8_t *payload, size_t n);
// Called when the server's NEWKEYS has been applied.
void kex_done(conn &c);
// Key-agreement request (message 30) for kex_kind.
void send_kex_init(conn &c);
// Message 31; r is after the message number. 0, or -1 after closing.
int handle_kex_reply(conn &c, rbuf *r);
// Sends every held payload in order and empties the queue.
void flush_held(conn &c);
// Message 21. 0, or -1 after closing.
int handle_newkeys(conn &c, rbuf *r);

// ---- User authentication (userauth.cpp, auth_password.cpp, auth_key.cpp) ----

int request_service_userauth(int timeout_ms);
int wait_auth_verdict(int timeout_ms);
// Messages 50 to 79; r is after the message number.
int handle_userauth_reply(conn &c, unsigned msg, rbuf *r);

// ---- Connection protocol (channels.cpp, chan_data.cpp, exec.cpp, inbound.cpp) ----

int chan_open_session(int timeout_ms);
void chan_close_local(int slot);
int chan_exec_common(unsigned ch, const char *cmd, int time_limit_ms, int cap);
// Messages 80 to 127; r is after the message number. 0, or -1 after closing.
int handle_connection_msg(conn &c, unsigned msg, rbuf *r);
