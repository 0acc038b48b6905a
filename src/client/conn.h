// The session record and the client module's internal interfaces.
// All state of one SSH connection lives in its session's record (conn, the
// korvic_session of the header), passed explicitly to every function that
// works on it. The unprefixed exported calls work on the default session's
// record, the static C.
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
// Key exchange codes of kex_kind.
enum : uint32_t { KEX_MLKEM768X25519 = 4 };
enum : uint32_t { MAC_NONE = 0, MAC_HMAC_SHA256 = 1, MAC_HMAC_SHA256_ETM = 2 };

struct dir_state {
    uint32_t cipher;
    uint32_t mac;
    uint8_t len_key[32];    // chacha20-poly1305: key for the length field
    uint8_t main_key[32];   // chacha20-poly1305: key for the rest and the Poly1305 key
    ko_gcm_ctx gcm;         // aes-gcm: schedule, H, nonce
    ko_aesctr_ctx ctr;      // aes-ctr: schedule, running counter
    ko_hmac256_ctx hmac;    // hmac-sha2-256 and its etm form: the key's inner and outer
                            // states, computed once (RFC 2104 section 4)
};

// ---- Channel slot; its index is the client's channel number ----

// The default session's table, and the first block of every table.
constexpr int CHAN_MAX = 8;
// Another session's table grows by blocks of CHAN_MAX slots up to this; a
// slot never moves once made.
constexpr int CHAN_CAP = 256;
constexpr uint32_t CHAN_WINDOW = 0x200000;
constexpr uint32_t CHAN_MAXPKT = 0x8000;

// What a slot carries; decides where its data goes (inbound.cpp).
enum : uint32_t {
    CHAN_KIND_PLAIN = 0,           // korvic_channel_open, korvic_subsystem_open
    CHAN_KIND_COLLECT = 2,         // korvic_exec collects its output here: exec_out / exec_err
    CHAN_KIND_SESSION_STREAM = 3,  // stream: korvic_exec_open or korvic_shell_open
    CHAN_KIND_TCPIP_STREAM = 4,    // stream: korvic_tcpip_open
};
inline int chan_is_stream(uint32_t kind) { return kind == CHAN_KIND_SESSION_STREAM || kind == CHAN_KIND_TCPIP_STREAM; }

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
    uint32_t kind;            // CHAN_KIND_*
    wbuf rx;
    // Debts of a freed slot: RFC 4254 section 5.3 lets a number be reused only
    // after CLOSE went both ways.
    uint32_t close_owed;      // our CLOSE is out, the server's is not in
    uint32_t confirm_owed;    // freed before its confirmation arrived
    uint32_t req_pending;     // a want-reply request (subsystem, exec, pty-req,
                              // shell) awaits its answer
    int32_t req_answer;       // 0 none yet, 1 success, -1 failure
    uint32_t close_received;  // the server's CLOSE is in; a plain slot stays taken
                              // only until the data it left in rx is read to its end,
                              // a stream slot until korvic_channel_close
    uint32_t remote_maxpkt;   // the server's maximum packet size for this channel
    uint32_t window_excess;   // bytes the server sent beyond the window (grace)
    // Streams (CHAN_KIND_SESSION_STREAM, CHAN_KIND_TCPIP_STREAM)
    wbuf rx_err;              // extended data of type 1 (stderr) not yet read
    uint32_t exit_known;      // exit-status or exit-signal arrived; the first one wins
    int32_t exit_status;      // 0..255: the status, or 128 + signal number, 255 unknown signal
    char open_fail[96];       // description of the server's CHANNEL_OPEN_FAILURE, printable
    // Lifetimes: gen changes each time the slot is taken or freed, so a call
    // that waits on it notices when its channel is gone, even if the number
    // was taken again meanwhile; kept across chan_reset.
    uint32_t gen;
    uint32_t close_asked;     // korvic_channel_close could not get its turn: the next step closes it
    uint64_t out_mark;        // the queue's byte count once the slot's last packet is in, or OUT_MARK_HELD
    uint32_t internal;        // the transport of a session over this one (hop.cpp): no channel call sees it
};

// A slot a channel call may name: taken, and not a session's transport.
inline int chan_public(const chan &ch) { return ch.in_use && !ch.internal; }

// A slot's last packet waits behind a key exchange (held), not yet in the queue.
constexpr uint64_t OUT_MARK_HELD = ~uint64_t(0);

// ---- A call under way in non-blocking mode ----

// Which call it is: a repeat of the same call goes on, any other call that
// waits is refused as busy.
enum : uint32_t {
    OP_NONE = 0,
    OP_CONNECT,
    OP_CONNECT_FD,
    OP_CONNECT_VIA,
    OP_AUTH_PASSWORD,
    OP_AUTH_KBDINT,
    OP_AUTH_KEY,
    OP_CHANNEL_OPEN,
    OP_SUBSYSTEM_OPEN,
    OP_EXEC_OPEN,
    OP_SHELL_OPEN,
    OP_TCPIP_OPEN,
    OP_EXEC,
    OP_SEND_EOF,
};

struct user_key;
struct pending_op {
    uint32_t op;            // OP_*
    uint32_t stage;         // how far the call got; 0 at its start
    uint64_t deadline;      // the first attempt's
    int32_t slot;           // the channel slot it works on, -1 none
    uint32_t gen;           // that slot's generation
    void *job;              // connect: the resolver's job while it resolves
    struct addrinfo *addrs; // connect: the addresses left to dial
    struct addrinfo *addr;  // connect: the one being dialled
    int32_t fd;             // connect: the socket being dialled, -1 none
    user_key *key;          // auth_key: the parsed key, between the query and the signature
    uint32_t nowait;        // a channel open on a hop for a session in non-blocking mode:
                            // its wait takes steps that wait for nothing, whatever the hop's mode
};

// ---- The record ----

typedef struct korvic_session korvic_session;
struct korvic_session {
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
    uint32_t userauth_requested;   // our SERVICE_REQUEST is out (sent once per connection)
    uint32_t pk_ok;
    uint32_t exec_status_seen;   // korvic_exec's command sent its exit-status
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
    uint32_t kex_kind;        // 1 curve25519-sha256, 2 dh group14-sha256, 3 dh group16-sha512,
                              // 4 mlkem768x25519-sha256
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
    // korvic_forget_credentials counts in cred_gen (kept across connections,
    // like the credentials); a replay of korvic_reconnect runs with replaying
    // set and stops before it sends anything once cred_gen is no longer
    // replay_gen.
    uint32_t given_fd;         // connected by korvic_s_connect_fd: no address to dial again
    // Over a hop (hop.cpp): via is the session whose channel via_slot (of
    // generation via_gen) carries this connection, null over a socket. hop is
    // the session named by korvic_s_connect_via, kept for korvic_s_reconnect;
    // hop_users counts the sessions that name this one so, and free_pending
    // says that korvic_session_free came while some did.
    korvic_session *via;
    int32_t via_slot;
    uint32_t via_gen;
    korvic_session *hop;
    uint32_t hop_users;
    uint32_t free_pending;
    uint32_t cred_gen;
    uint32_t replaying;
    uint32_t replay_gen;
    chan chans[CHAN_MAX];
    chan *more[CHAN_CAP / CHAN_MAX - 1];   // further blocks of a session of korvic_session_new
    uint32_t chan_count;                   // slots in the table now (atomic: read by argument checks)
    wbuf exec_out;
    wbuf exec_err;
    int32_t exec_result;         // what korvic_exec returns so far: 124, the status, 127
    int32_t connect_timeout_ms;
    int32_t io_timeout_ms;
    uint64_t last_keepalive_ms;
    uint32_t keepalive_seconds;
    uint32_t dead;
    char disc_reason[160];
    uint32_t end_kind;        // END_*: why dead was set, which decides a failed wait's code
    char server_msg[256];     // the description of the server's DISCONNECT, printable
    uint32_t test_mode;
    uint32_t test_plain_input;
    ko_bn dh_private;
    wbuf dh_public;
    // Cleared on a new connection and by korvic_disconnect, like the fields above.
    uint32_t kbd_outstanding;  // keyboard-interactive request sent, no verdict yet
    uint32_t auth_outstanding; // a USERAUTH_REQUEST awaits its answer: only then is SUCCESS a login
    int32_t exec_chan;         // slot of the running command, -1 when none
    uint8_t first_hostkey_sha[32];  // SHA-256 of the first exchange's host-key blob
    uint32_t pre_kexinit_packets;   // packets the server sent before its first KEXINIT
    // Traffic under the keys in force, for the re-exchange the client starts
    // itself (RFC 4253 section 9, RFC 4344 section 3): packet bytes and
    // packets each way since that direction's NEWKEYS, and when the last
    // exchange ended.
    uint64_t tx_bytes_since_kex;
    uint64_t rx_bytes_since_kex;
    uint64_t tx_packets_since_kex;
    uint64_t rx_packets_since_kex;
    uint64_t last_kex_ms;
    // The limits of that re-exchange: set by c_init and kept across
    // connections (tests make them small). 0 turns a limit off; the packet
    // limit never goes past REKEY_PACKETS_CEILING.
    uint64_t rekey_bytes;           // 1 GiB either way
    uint64_t rekey_packets;         // 2^28 packets either way
    uint64_t rekey_interval_ms;     // one hour
    // The I/O core (pump.cpp). io_lock is taken before lock, never after it.
    pthread_mutex_t io_lock;   // held by the one network call that runs a step
    unsigned long io_owner;    // the thread holding io_lock for a call, 0 when none (atomic)
    int32_t io_depth;          // nested exported calls of that thread (owner only)
    int32_t lock_depth;        // depth of the recursive record lock (holder only)
    uint32_t calls;            // exported network calls inside the record
    uint32_t cancel;           // korvic_disconnect asked the calls inside to end
    size_t outq_off;           // bytes at the head of outbuf already sent
    uint64_t outq_appended;    // bytes ever appended to the queue on this connection
    uint64_t outq_moved_ms;    // when queued output last moved (or the queue filled)
    uint8_t mlkem_ek[KO_MLKEM768_EK_LEN];   // public: this exchange's encapsulation key
    uint8_t mlkem_dk[KO_MLKEM768_DK_LEN];   // secret; wiped once the reply is handled
    // What the status calls read (status.cpp), so that none waits for a
    // running step: st_up, st_fp and st_negotiated are copied from the record
    // each time a thread gives up the record lock, and exec_out/exec_err
    // change only under st_lock as well. st_lock is taken last and alone:
    // nothing else is locked while it is held.
    pthread_mutex_t st_lock;
    uint32_t st_up;            // connected, not dead, not cancelled
    char st_fp[80];            // host_fp
    char st_negotiated[384];   // negotiated
    char st_server_msg[256];   // server_msg
    // The session's own copy of its last failure (korvic_s_last_error), under st_lock.
    char last_err[512];
    // korvic_s_exec_stdout / _stderr copies: allocated on first use, for a
    // session of korvic_session_new (the default session's are static).
    char *exec_text[2];
    uint32_t heap;             // made by korvic_session_new
    // Non-blocking mode (nonblock.cpp): the event descriptor korvic_s_fd
    // returns, the socket it watches now and for what, and the call under way.
    uint32_t nonblock;
    int32_t efd;
    int32_t efd_sock;
    uint32_t efd_out;
    pending_op pend;
};

constexpr uint64_t REKEY_BYTES_DEFAULT = uint64_t(1) << 30;
constexpr uint64_t REKEY_PACKETS_DEFAULT = uint64_t(1) << 28;
constexpr uint64_t REKEY_INTERVAL_MS_DEFAULT = 3600u * 1000u;
// A sequence number wraps after 2^32 packets (RFC 4253 section 6.4); the
// exchange starts well before, whatever the packet limit says.
constexpr uint64_t REKEY_PACKETS_CEILING = uint64_t(1) << 31;

// Why a connection ended: a failed wait reports -3 for the first three
// (the peer or the socket ended it, or the server said so) and -6 for a
// protocol fault the client detected and ended it for.
enum : uint32_t { END_NONE = 0, END_LOST = 1, END_SERVER = 2, END_PROTOCOL = 3 };

typedef korvic_session conn;

// The default session's record: static storage, prepared once by c_init.
extern conn C;

// Slot i of the table (i below chan_count).
inline chan &chan_at(conn &c, uint32_t i)
{
    return i < uint32_t(CHAN_MAX) ? c.chans[i] : c.more[i / CHAN_MAX - 1][i % CHAN_MAX];
}
inline const chan &chan_at(const conn &c, uint32_t i)
{
    return i < uint32_t(CHAN_MAX) ? c.chans[i] : c.more[i / CHAN_MAX - 1][i % CHAN_MAX];
}
// The slots in the table now; a caller's index at or past it is a bad channel.
inline uint32_t chan_slots(const conn &c) { return __atomic_load_n(&c.chan_count, __ATOMIC_ACQUIRE); }

// 1 while the connection is up: connected, not failed, not cancelled.
inline int conn_up(const conn &c) { return c.connected == 1 && !c.dead && !c.cancel; }

// ---- Frame (status.cpp) ----

// Prepares C once (thread-safe); also runs sodium's initialisation.
void c_init(void);
// Sets every field of a new record to its initial value (locks made).
void conn_init(conn &c);
// The frame of the session forms: a NULL session is -1 "NAME: no session".
int no_session(const char *name);
// For the length of a session form, s is the session whose failures this
// thread's set_err also records (korvic_s_last_error); a nested call keeps
// the session of the outer one. The end touches nothing of s, so a call may
// end while korvic_session_free already waits for it to leave.
struct session_scope {
    conn *prev;
    explicit session_scope(conn *s);
    ~session_scope();
};
// printf-style into this thread's last-error text, cut to 511 bytes.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies src (null as "") into dst of size bytes, cut to size - 1; the rest of
// dst is wiped, so nothing of a longer text (a secret) it held stays behind.
// src may overlap dst.
void text_copy(char *dst, size_t size, const char *src);
// Copies at most size - 1 bytes of p[0..n) as text, each byte outside
// printable ASCII as '?': the server's words go into messages an application prints.
void text_printable(char *dst, size_t size, const uint8_t *p, size_t n);
// Resets every per-connection field to its initial value (buffers wiped).
void conn_clear_session(conn &c);
// The recorded reason the connection ended, or fallback when none was recorded.
inline const char *reason_or(const conn &c, const char *fallback) { return c.disc_reason[0] ? c.disc_reason : fallback; }
// Copies the status fields into st_up, st_fp and st_negotiated under
// st_lock; the caller holds the record lock.
void status_publish(conn &c);
// The record lock (recursive). The outermost unlock_c of a thread publishes
// the status copy first.
void lock_c(conn &c);
void unlock_c(conn &c);
// Guards exec_out and exec_err against the status calls' copies: every
// append, reset or release of them holds it (inside the record lock).
inline void lock_status(conn &c) { pthread_mutex_lock(&c.st_lock); }
inline void unlock_status(conn &c) { pthread_mutex_unlock(&c.st_lock); }

// ---- The I/O core (pump.cpp) ----
//
// Every exported network call computes one deadline at entry, takes its turn
// with call_enter, waits only through pump, and ends with call_leave. A
// call's turn holds io_lock and then the record lock; pump gives both up
// while it sits in poll, so other threads' calls and status calls run
// between slices. korvic_disconnect from another thread sets cancel and shuts
// the socket down; the last call to leave releases the connection's buffers.

// Output waiting in the queue, in bytes.
inline size_t outq_pending(const conn &c) { return c.outbuf.len - c.outq_off; }
// Largest output queue korvic_channel_write fills before it waits.
constexpr size_t OUTQ_BOUND = 262144;
// Past this the pump reads nothing until the queue drains: only replies made
// inside feeds (a server that floods requests and reads nothing) get there.
constexpr size_t OUTQ_READ_BOUND = 4 * OUTQ_BOUND;
// The longest a poll of the pump lasts.
constexpr int PUMP_SLICE_MS = 50;
// 1 when s is a text of 1 to max bytes (a caller's name, command or host).
int text_ok(const char *s, size_t max);
// Absolute monotonic time ms from now (ms <= 0: now).
uint64_t deadline_after(int ms);
// deadline_after(io_timeout_ms), the setting read under the record lock.
uint64_t io_deadline(conn &c);
// Takes this thread's turn: io_lock (waiting for another thread's step, at
// most until deadline), then the record lock, and counts the call. Nested
// calls of one thread pass at once. 0, or -10 with "NAME: timed out".
int call_enter(conn &c, uint64_t deadline, const char *name);
// Takes the turn only when no other thread's step holds io_lock now. 0
// (inside, as call_enter), or -1.
int call_try_enter(conn &c);
// Sends what the socket takes now, uncounts the call and gives up both
// locks; the last call to leave after a cancel releases the connection.
void call_leave(conn &c);
// The step that waits for nothing (non-blocking mode, korvic_s_process, a
// hop's step): sends what it can, reads what the transport holds now (unless
// the queue is past OUTQ_READ_BOUND), feeds, closes marked slots, runs the
// timers. 1 when bytes were read, 0 when none, or wait_failed's code.
int pump_step(conn &c, const char *name);
// In non-blocking mode (nonblock.cpp): brings the session's event descriptor
// up to date with the socket it watches and whether output waits.
void nb_watch(conn &c);
// The frame of a call that may be under way. In blocking mode *p is local
// (fresh; calls of several threads each have their own); in non-blocking mode
// it is the session's pend: 0 a new call (pend set for it, deadline kept), 1
// the repeat of the call under way (*deadline is the first attempt's), -2
// "NAME: busy" for another call while one is.
int op_enter(conn &c, uint32_t op, const char *name, uint64_t *deadline, pending_op *local, pending_op **p);
// Ends the call (its resources released) unless it returned -11 in
// non-blocking mode; rc.
int op_leave(conn &c, pending_op *p, int rc);
// A fresh record: stage 0, no slot, no socket.
void op_clear(pending_op *p);
// The frame of a call that may go on at its repeats: op_enter, the turn,
// body(p, deadline) inside it, op_leave. body's result, or the frame's own
// failure (busy, the turn).
template <class Body> int run_op(conn &c, uint32_t op, const char *name, uint64_t deadline, Body body)
{
    pending_op local, *p;
    int rc = op_enter(c, op, name, &deadline, &local, &p);
    if (rc < 0) return rc;
    rc = call_enter(c, deadline, name);
    if (rc != 0) return op_leave(c, p, rc);
    rc = body(p, deadline);
    call_leave(c);
    return op_leave(c, p, rc);
}
// Non-blocking name resolution (resolve.cpp): starts it. 0 with *out set (a
// numeric address, or resolved here when no thread could be had), 1 with
// *job set (under way), -1 after set_err "connect: cannot resolve HOST".
int resolve_begin(const char *host, int port, void **job, struct addrinfo **out);
// 0 with *out set once resolved (the job released), 1 while under way, -1
// after set_err (released).
int resolve_check(void *job, const char *host, struct addrinfo **out);
// The descriptor that becomes readable when the job is done.
int resolve_wake_fd(void *job);
// Stops waiting for the job; its thread frees it.
void resolve_abandon(void *job);
// Frees a parsed key kept between the steps of korvic_auth_key (auth_key.cpp).
void auth_key_drop(user_key *k);
// One step of every wait: checks cancel, dead and the deadline, sends what it
// can of the queue, polls one slice (locks given up), reads (unless the queue
// is past OUTQ_READ_BOUND), feeds, closes the slots korvic_channel_close
// marked and runs the keepalive tick. 0 to go round again, -10 "NAME: timed
// out", or wait_failed's code and message.
int pump(conn &c, uint64_t deadline, const char *name);
// The one place that words a failed wait, from the record: -3 "NAME:
// cancelled"; -6 "NAME: REASON" for a protocol fault the client ended the
// connection for; otherwise -3 "NAME: REASON" ("server disconnected",
// "connection closed by peer", "connection stalled", ...) or "NAME:
// connection lost".
int wait_failed(conn &c, const char *name);
// pump for a wait on slot, whose generation was gen when the wait began: -2
// "NAME: channel closed" once the channel is gone (closed by another thread,
// perhaps its number taken again).
int chan_pump(conn &c, int slot, uint32_t gen, uint64_t deadline, const char *name);
// Closes every slot whose korvic_channel_close could not get its turn.
void close_asked_slots(conn &c);
// Sends from the queue without waiting. 0, or -1 once the connection failed
// (send error: "connection lost"; no progress for io_timeout_ms and one
// slice: "connection stalled").
int outq_flush(conn &c);
// Sends from the queue for at most ms, waiting for the socket (record lock
// given up meanwhile). 0 when the queue is empty, else -1.
int outq_drain(conn &c, int ms);
// Ends the connection without a message to the server: dead set with kind
// (END_*) and reason, unless it had ended already (the first reason stays).
void conn_end(conn &c, uint32_t kind, const char *reason);
// conn_end with END_LOST: the socket failed or the peer went away.
void conn_lost(conn &c, const char *reason);
// Gives up this thread's turn (io_lock) while it waits outside the record, and
// takes it back; the record lock must not be held. turn_give_up returns the
// nesting depth that turn_take_back restores.
int turn_give_up(conn &c);
void turn_take_back(conn &c, int depth);
// Closes the socket and releases every per-connection buffer and secret of
// the record (korvic_disconnect's work); cancel cleared. Caller holds both locks.
void conn_release(conn &c);

// ---- A hop as the transport (hop.cpp) ----

// Queues up to n bytes of the session's output into its hop's channel as the
// window allows: bytes taken, 0 for none now (window, or the hop's step runs
// on another thread), -1 once the hop or its channel is gone (the session
// ended with the hop's reason).
int hop_send(conn &c, const uint8_t *p, size_t n);
// Runs one step of the hop that waits for nothing and copies up to cap bytes
// its channel received into buf: bytes, 0, or -1 as hop_send.
int hop_recv(conn &c, uint8_t *buf, size_t cap);
// 1 when the hop's channel holds bytes not yet taken.
int hop_buffered(conn &c);
// The socket at the end of the hop chain, for the poll of a step.
int hop_poll_fd(conn &c);
// Opens the direct-tcpip channel on h that carries c to host:port, by the
// deadline, and makes it c's transport. 0, or a negative code with
// "connect_via: ..." set.
// In non-blocking mode the open goes on at the repeat (-11), its progress in
// op (stage 1 while the hop's answer is awaited, 2 once it came).
int hop_open(conn &c, conn &h, pending_op *op, const char *host, int port, uint64_t deadline);
// Closes c's channel on its hop and forgets the hop as transport.
void hop_detach(conn &c);
// Names h (null: none) as the hop korvic_s_reconnect dials through, counted
// in h's hop_users (connect.cpp).
void set_hop(conn &c, conn *h);
// Wipes and frees a session of korvic_session_new that nothing uses any more.
void session_destroy(conn *s);

// ---- Transport: identification, packets, dispatch (ident.cpp, packet.cpp,
// protect.cpp, dispatch.cpp, connect.cpp) ----

// Queues the client identification line; 0, or -3 with "connect: failed to send banner".
int send_version_banner(conn &c);
// Appends what the socket holds now to inbuf, without waiting. Bytes read, 0
// for nothing, -1 on close, error or when inbuf cannot grow.
int sock_recv(conn &c);
// Appends n bytes to inbuf, then handles every complete line or packet.
// 0, or -1 once the connection has failed (dead set).
int conn_feed(conn &c, const uint8_t *p, size_t n);
// Frames and protects one payload and appends it whole to the output queue
// (outbuf), or holds it back during a key exchange. Nothing is sent here: the
// pump and call_leave send from the queue. A failure only ends the connection.
void send_raw_packet(conn &c, const uint8_t *payload, size_t n);
// Gates a verified payload by key-exchange phase and routes it.
int dispatch(conn &c, const uint8_t *payload, size_t n);
// Sends SSH_MSG_DISCONNECT with the reason code and description; nothing else.
void send_disconnect(conn &c, uint32_t code, const char *text);
// Ends the connection for a protocol failure: one DISCONNECT, reason kept.
void conn_disconnect(conn &c, uint32_t code, const char *text);
// conn_disconnect, then -1: the return of a handler that ended the connection.
inline int conn_fail(conn &c, uint32_t code, const char *text)
{
    conn_disconnect(c, code, text);
    return -1;
}
// Keepalive, when due; and the client's re-exchange once its time is up.
void client_tick(conn &c);
// Starts a key re-exchange (send_kexinit) when the traffic or the time under
// the keys in force reached a limit; nothing during an exchange, before the
// first one ends or on a dead connection.
void rekey_if_due(conn &c);
// Opens a TCP connection to the first address of list that takes it, in the
// list's order, within one deadline of timeout_ms (connect.cpp); releases the
// list (freeaddrinfo) on every exit. The non-blocking socket, or -3 or -10
// after set_err with the failure of the last address tried; -3 "connect:
// cancelled" when korvic_disconnect cancels the wait (checked each 100 ms).
int dial_list(conn &c, struct addrinfo *list, int timeout_ms);
// Resolves host for a stream connection to port (resolve.cpp) by the absolute
// deadline; the record lock must not be held. A numeric address resolves on
// the caller's thread; a name on a short-lived detached thread that frees its
// result itself when the caller stopped waiting. 0 with *out set (released by
// dial_list or freeaddrinfo), or after set_err: -1 "connect: cannot resolve
// HOST", -10 "connect: timed out", -3 "connect: cancelled" (C.cancel, checked
// each 50 ms slice), -3 "connect: poll failed".
int resolve_name(conn &c, const char *host, int port, uint64_t deadline, struct addrinfo **out);
// Line phase of conn_feed (ident.cpp), run while version_seen is 0: drops
// banner lines, stores the server's identification line, sends KEXINIT.
// 0 (done or waiting for a line end), or -1 after the connection ended.
int ident_read_lines(conn &c);

// Packet protection of one direction (protect.cpp). A null state means
// unprotected. Sizes: block 8 or 16; MAC or tag 0, 16 or 32 bytes.
size_t protect_block_size(const dir_state *d);
// 1 when the length field counts toward the block alignment (RFC 4253 section 6).
int protect_counts_len(const dir_state *d);
size_t protect_tag_len(const dir_state *d);
// Protects the packet at pkt[start..len) (uint32 length, then the rest) in
// place under seq and appends the MAC or tag. 0, or -1 when pkt cannot grow.
int protect_seal(dir_state *d, uint32_t seq, wbuf *pkt, size_t start = 0);
// packet_length of the packet at the head of p[0..avail). Under aes-ctr with
// hmac-sha2-256 the first 16 bytes are decrypted in place once (*predecrypted
// becomes 16). 1 with *len set, or 0 when more bytes are needed.
int protect_read_len(dir_state *d, uint32_t seq, uint8_t *p, size_t avail, uint64_t *predecrypted,
                     uint32_t *len);
// Verifies and decrypts in place the 4 + len bytes at p, followed by the MAC
// or tag. 0, or -1 on a mismatch (nothing decrypted beyond what
// protect_read_len already did). Wipes its MAC keys and tags.
int protect_open(dir_state *d, uint32_t seq, uint8_t *p, uint32_t len, uint64_t predecrypted);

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
// mlkem768x25519-sha256 (kex_hybrid.cpp). The request: a fresh ML-KEM-768 key
// pair and X25519 key; a random-source failure closes the connection.
void send_hybrid_init(conn &c);
// Feeds string C_INIT (encapsulation key || X25519 public key) into h.
void hash_hybrid_init(conn &c, ko_hash *h);
// K = SHA-256(ML-KEM secret || X25519 secret) as a string into shared_secret;
// wipes the decapsulation key. 0, or -1 after closing.
int agree_hybrid(conn &c, const uint8_t *reply, size_t n);
// Fills the static modulus with the prime of kex_kind (group 16 for 3, else
// group 14) and returns it; zero when the text does not convert.
const ko_bn *dh_modulus(conn &c);
// Feeds an SSH string (uint32 length, then the bytes) into h.
void hash_str(ko_hash *h, const uint8_t *p, size_t n);
// RFC 4253 section 7.2 key material for letter, n <= 192 bytes; the working
// buffer is wiped.
void derive(conn &c, uint8_t letter, uint8_t *out, size_t n);
// Fills d (cleared first) for direction 0 (client to server: "A", "C", "E")
// or 1 (server to client: "B", "D", "F"); temporaries wiped.
void setup_dir(conn &c, dir_state &d, int dir);

// ---- User authentication (userauth.cpp, auth_password.cpp, auth_key.cpp) ----

// SERVICE_REQUEST "ssh-userauth", then waits for SERVICE_ACCEPT (0 at once
// when an earlier attempt saw it) until deadline. 0, or a negative code with
// its message, named name.
int request_service_userauth(conn &c, uint64_t deadline, const char *name = "auth");
// Waits for the verdict on the request just sent: 0 SUCCESS, -5 FAILURE (no
// message set), or -3, -6, -10 with a message named name. Keepalives tick on each pass.
// fresh 0: a repeat after -11, which keeps what arrived meanwhile.
int wait_auth_verdict(conn &c, uint64_t deadline, const char *name = "auth", int fresh = 1);
// 1 when this call replays credentials for korvic_reconnect and
// korvic_forget_credentials ran since the replay began: nothing more may be
// sent with them ("reconnect: credentials forgotten" set; the call returns -2).
int replay_stopped(conn &c);
// Messages 50 to 79; r is after the message number. 0, or -1 after closing.
int handle_userauth_reply(conn &c, unsigned msg, rbuf *r);
// Stores answer (null as "") in kbd_answer, sends the keyboard-interactive
// request and returns wait_auth_verdict's result by deadline.
int auth_try_keyboard_interactive(conn &c, const char *user, const char *answer, uint64_t deadline);
// The same as a stage of a call that may be repeated (p->stage 3 once the
// request is out); p null: not.
int auth_try_kbd_staged(conn &c, pending_op *p, const char *user, const char *answer, uint64_t deadline);
struct user_key;
// Public-key USERAUTH_REQUEST: the query (with_signature 0) or the signed
// request. 0 when sent; -1 when signing failed ("key sign failed" set, nothing sent).
int send_userauth_pk(conn &c, const char *user, const user_key &k, int with_signature);

// ---- Connection protocol (channels.cpp, chan_data.cpp, exec.cpp, inbound.cpp) ----

// Takes the lowest free slot that owes nothing, sends CHANNEL_OPEN and waits
// for the answer until deadline. The index, or -2, -3, -6, -7, -10 with the
// last error set; a failed wait frees the slot again.
int chan_open_session(conn &c, uint64_t deadline, pending_op *p = nullptr);
// The same for a channel of type "session" or "direct-tcpip" (to host:port,
// RFC 4254 section 7.2, originator 127.0.0.1:0) of the given kind. name
// prefixes every message ("exec_open: timed out"); null keeps the texts of
// korvic_channel_open. On a refusal *slot names the freed slot, whose
// open_fail holds the server's description; else -1.
// p holds how far the open got (stage 0: not sent; 1: sent, p->slot waits for
// its answer), so that a repeat after -11 goes on where it stopped.
int chan_open(conn &c, const char *type, const char *host, uint32_t port, uint32_t kind, uint64_t deadline,
              const char *name, int *slot, pending_op *p);
// Waits until the deadline for the answer to the want-reply request pending
// on slot (req_pending). 0 accepted, 1 refused or closed by the server, or
// a negative code with "NAME: ..." set.
int chan_wait_answer(conn &c, int slot, uint64_t deadline, const char *name);
// Frees the slot the client closes (CLOSE out while the connection is up,
// the debt it leaves recorded) and its buffers. Caller holds the lock.
void chan_release(conn &c, int slot);
// Releases a slot's buffers and clears every field (connection end).
void chan_reset(chan &ch);
// CHANNEL_EOF unless sent, then CHANNEL_CLOSE, unless the close was sent.
void chan_close_local(conn &c, int slot);
// Sends the finished message m and frees it; one that could not be built
// marks the connection dead.
void chan_send(conn &c, wbuf *m);
// SSH_MSG_CHANNEL_REQUEST with want reply and one string argument ("exec"
// with its command, "subsystem" with its name) to the slot's server channel.
void chan_request(conn &c, const chan &ch, const char *type, const char *arg);
// Records that the slot's last packet went to the queue just now (or was
// held behind a key exchange), for chan_queued.
void chan_mark_queued(conn &c, chan &ch);
// Queues one CHANNEL_DATA chunk of data[0..len) on ch, as large as the
// server's window and packet size allow, unless a key exchange runs or the
// queue is at its bound: the bytes queued, 0 for none now, -1 once the
// connection failed. Never waits.
int chan_queue_chunk(conn &c, chan &ch, const uint8_t *data, size_t len);
// Bytes that must still leave before the slot's last queued packet has: the
// queue up to and including it (held packets count whole).
uint64_t chan_queued(const conn &c, const chan &ch);
// 1 when the free slot still owes the server's CLOSE or its confirmation.
int chan_owes(const chan &ch);
// RFC 4254 section 5.2: WINDOW_ADJUST so that local_window plus the unread
// bytes of the slot's rx and rx_err comes back to CHAN_WINDOW, once that
// top-up is at least half the window.
void chan_refill(conn &c, int slot);
// korvic_channel_read (from rx) and korvic_channel_read_stderr (from rx_err,
// stream slots only), with the messages named NAME: bytes copied, 0 at the
// end, or a negative code with "NAME: ..." set. A stream slot returns what is
// buffered, then 0 once its stream ended (chan_data.cpp).
int chan_read_call(conn &c, unsigned idx, int from_stderr, uint8_t *buf, int cap, int timeout_ms, const char *name);
// Runs cmd on slot ch: the exit status, 124, 125, 127, or -2 (refused, state)
// or -3 (connection lost, cancelled) with the last error set.
int chan_exec_common(conn &c, unsigned ch, const char *cmd, int time_limit_ms, int cap);
// Messages 80 to 127; r is after the message number. 0, or -1 after closing.
int handle_connection_msg(conn &c, unsigned msg, rbuf *r);
