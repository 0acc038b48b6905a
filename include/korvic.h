/* korvic: a compact SSH-2 client library with a plain C interface.
 *
 * Reference documentation of every call. The manual page korvic(3) lists them.
 *
 * THE MODEL
 * One SSH connection per session. The unprefixed calls work on the default session, the
 * library's own record; korvic_session_new makes more, each driven by the korvic_s_ forms
 * of the same calls (SESSIONS below). Every call runs on
 * the caller's thread and does its network work inside the call. The library has no
 * callbacks and starts no threads but a short-lived resolver thread for a host name that
 * is not a numeric address, which korvic_connect stops waiting for at its deadline or
 * cancel (the thread then ends on its own). A call that waits computes one deadline
 * when it starts and returns by it (plus at most one 50 ms poll slice), whatever the
 * peer does.
 *
 * ERRORS
 * A call that fails returns a negative code (the KORVIC_ERR_ values below) and leaves a
 * message that korvic_last_error() returns. Messages begin with the call's short name
 * and a colon ("connect: timed out", "channel_read: bad buffer"); where the cause is a
 * failed connection they end with the reason the connection ended (the server's
 * DISCONNECT text, "connection stalled", ...) or "connection lost" / "protocol error".
 * The texts listed below are stable: callers may match them. Arguments are checked
 * first: a call that returns -1 for an argument changed nothing. A successful call does
 * not clear the message.
 *
 * One model decides the code of every call that waits on the connection:
 *   -3  the connection was lost or ended by the other side: "NAME: server disconnected"
 *       (the server's DISCONNECT; its own words: korvic_server_message), "NAME:
 *       connection closed by peer", "NAME: connection stalled" (queued output made no
 *       progress for io_ms), "NAME: connection lost"; and "NAME: cancelled"
 *       (korvic_disconnect from another thread). Reconnect.
 *   -6  "NAME: REASON": the server broke the protocol ("MAC error", "channel window
 *       exceeded", ...); the library ended the connection and sent a DISCONNECT.
 *   -10 "NAME: timed out" (or a call's own wording of it): the call's deadline passed;
 *       the connection stays up.
 *   -2  "NAME: channel closed": the channel the call waited on was closed by another
 *       thread (korvic_channel_close), whether or not its number was taken again.
 * Data that arrived intact before the connection ended is returned first: a read returns
 * those bytes, and the next read the failure.
 *
 * DEADLINES
 * korvic_set_timeouts sets two limits: connect_ms (default 20000) bounds korvic_connect
 * when it is given no timeout of its own; io_ms (default 30000) is the deadline of every
 * other waiting call that has no time argument (authentication, channel opens, writes,
 * EOF), and the time queued output may go without progress before the connection is
 * declared dead ("connection stalled"). Calls with a time argument (korvic_connect,
 * korvic_reconnect, korvic_channel_read, korvic_channel_read_stderr, korvic_exec,
 * korvic_exec_argv) use it instead; 0 or less there means the default named at the call.
 *
 * THREADS
 * Any call may be made from any thread. Network calls (connect, reconnect,
 * authentication, channel open, read, write, close, EOF, window change, exec) made from
 * two threads never run inside the connection at the same time: the second waits its
 * turn, and returns -10 "NAME: timed out" when its own deadline would pass first. The
 * waiting for the socket happens outside the library's locks in slices of at most 50 ms,
 * so a thread writing to one channel gets its turn within a slice while another waits on
 * a read. A command started while another thread's command runs waits for that one to
 * end (korvic_exec). Status calls (korvic_is_connected, korvic_negotiated,
 * korvic_host_fingerprint, korvic_server_message, korvic_last_error, korvic_exec_stdout,
 * korvic_exec_stderr, korvic_channel_exit_status, korvic_channel_queued,
 * korvic_version, korvic_version_string, korvic_read_only) never wait for a network call:
 * they copy state under a short lock of their own. While a network call of another
 * thread is in the middle of a step (a feed of packets, key-exchange arithmetic) they
 * answer with the state as it was before that step. korvic_set_timeouts and
 * korvic_keepalive may wait for such a step to finish, never for the network; a new io_ms
 * is the deadline of the calls that start afterwards (a running call keeps its own) and
 * the stall limit at once; a new keepalive interval holds from the next slice of a
 * running wait. korvic_disconnect from another thread while a call waits cancels it,
 * after at most the step in hand: the waiting call returns -3 with "NAME: cancelled"
 * within one slice (korvic_connect's name resolution within 50 ms, its TCP handshake
 * within 100 ms), and korvic_disconnect returns with the connection released (socket
 * closed, keys and buffers wiped). korvic_channel_close never waits for another
 * thread's step: the step closes the slot it marked. The last-error text is kept
 * per thread, as errno is: each thread reads the message of its own last failed call.
 *
 * POINTERS RETURNED
 * korvic_version_string: static text, valid for the life of the process.
 * korvic_last_error: the calling thread's own text, valid for the thread's life; its text
 * changes with that thread's next failing call. korvic_host_fingerprint, korvic_negotiated:
 * the calling thread's own copy, valid for the thread's life, rewritten only by that
 * thread's next call of the same function (the state it copies changes when a connection
 * starts, a key exchange completes or korvic_disconnect clears it). korvic_exec_stdout,
 * korvic_exec_stderr: a copy valid until the next call of the same function from any thread.
 * The library never keeps a pointer the caller passed in: texts and buffers are read or
 * written during the call only (korvic_reconnect replays copies).
 *
 * CHANNEL INDEXES AND BUFFERS: RULES FOR BINDINGS
 * Channels are slots 0..7. The calls that open one return an int: the index, or a
 * negative code. The calls that use one take an unsigned int (korvic_exec_argv takes an
 * int): check the result of the open for >= 0 before passing it on. A negative value
 * converted to unsigned is above 7 and is refused with -1 "...: bad channel", so a missed
 * check fails cleanly, never on another channel. Buffers the caller passes are sized by
 * the caller and the call says how much it used: the reads return the count of bytes
 * copied (call again for more: nothing is lost by a small buffer), the writes the count
 * taken; korvic_exec_argv_quote needs at most 4 * strlen(src) + 4 bytes. The output of
 * korvic_exec is kept whole inside the library up to its cap but korvic_exec_stdout and
 * korvic_exec_stderr return at most 65535 bytes up to the first NUL: for larger or binary
 * output use a stream (korvic_exec_open and the reads).
 *
 * SECRETS
 * Passwords, answers, key texts and passphrases are copied for korvic_reconnect and wiped
 * by korvic_forget_credentials (and replaced by the next authentication). Session keys are
 * wiped when the connection ends.
 */
#ifndef KORVIC_H
#define KORVIC_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KORVIC_API __declspec(dllexport)
#else
#define KORVIC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. Remote commands return their exit status, or one of the
 * KORVIC_EXEC_ values instead. */
#define KORVIC_OK 0
#define KORVIC_ERR_ARG (-1)        /* invalid argument; also a host that does not resolve */
#define KORVIC_ERR_STATE (-2)      /* refused by the present state */
#define KORVIC_ERR_CONN (-3)       /* connection failed to come up, was lost or was cancelled */
#define KORVIC_ERR_HOSTKEY (-4)    /* server host key does not match the pin */
#define KORVIC_ERR_AUTH (-5)       /* authentication refused */
#define KORVIC_ERR_PROTO (-6)      /* protocol failure during a wait */
#define KORVIC_ERR_CHAN_FULL (-7)  /* channel table full */
#define KORVIC_ERR_KEY (-8)        /* private key unreadable or unusable */
#define KORVIC_ERR_SELFTEST (-9)   /* a known-answer self-test failed */
#define KORVIC_ERR_TIMEOUT (-10)   /* the deadline passed */
#define KORVIC_AGAIN (-11)         /* non-blocking mode: the call would wait; repeat it (korvic_s_set_blocking) */

#define KORVIC_WANT_READ 1         /* korvic_s_events: poll korvic_s_fd for input */
#define KORVIC_WANT_WRITE 2

#define KORVIC_EXEC_TIMEOUT 124    /* no exit status arrived within the time limit */
#define KORVIC_EXEC_CAP 125        /* output exceeded the cap */
#define KORVIC_EXEC_SIGNAL 127     /* the command ended by a signal */
#define KORVIC_EXEC_NULL_ARG 128   /* korvic_exec_argv: an argument is NULL */
#define KORVIC_EXEC_TOO_LONG 129   /* korvic_exec_argv: the quoted command is too long */

/* ---- Version, status and configuration ---- none of these waits on the network. */

/* Writes 1, 0, 0 and returns 0. A null pointer: -1 "version: bad argument", nothing written. */
KORVIC_API int korvic_version(int *major, int *minor, int *patch);

/* "1.0.0", static. */
KORVIC_API const char *korvic_version_string(void);

/* The message of the calling thread's last failed call, "" before any failure. Never NULL. */
KORVIC_API const char *korvic_last_error(void);

/* "SHA256:" and the unpadded base64 of the SHA-256 of the host key the server proved in
 * the present or last connection (as ssh-keygen -l prints it), or "". Never NULL. */
KORVIC_API const char *korvic_host_fingerprint(void);

/* "kex=...,hostkey=...,c2s=...,s2c=..." of the last completed key exchange, or "". */
KORVIC_API const char *korvic_negotiated(void);

/* The description the server gave in its DISCONNECT (made printable, at most 255 bytes)
 * when it ended the present or last connection, or "". The calls that met it returned -3
 * "NAME: server disconnected". Cleared by the next korvic_connect. Never NULL; the calling
 * thread's own copy, as korvic_negotiated's. */
KORVIC_API const char *korvic_server_message(void);

/* 1 while a connection is up and not failed, else 0. */
KORVIC_API int korvic_is_connected(void);

/* Always 1. It has no effect and exists for callers that test it; it restricts nothing. */
KORVIC_API int korvic_read_only(void);

/* Sets the limits of DEADLINES above. 0 keeps a value. Any argument negative: -1
 * "set_timeouts: negative", nothing changed. reserved_ms is checked and otherwise unused. */
KORVIC_API int korvic_set_timeouts(int connect_ms, int io_ms, int reserved_ms);

/* Sends a keepalive (the global request "keepalive@openssh.com", no reply asked) every
 * `seconds` while a call waits on the connection; 0 turns it off (the default). Above
 * 3600: -1 "keepalive: bad interval". */
KORVIC_API int korvic_keepalive(uint32_t seconds);

/* ---- Session ---- */

/* Dials host:port (the first address the name resolves to), exchanges identification and
 * keys, verifies the server's host-key signature and compares the key's fingerprint with
 * pin. pin is "SHA256:..." as ssh-keygen -l prints it; NULL or "" pins nothing and accepts
 * any host key (read korvic_host_fingerprint afterwards and decide). Blocks until the first
 * key exchange completes, within timeout_ms (0 or less: connect_ms, default 20000).
 * 0: connected, keys in force, pin matched.
 * -1 "connect: empty host", "connect: port %d out of range 1..65535", "connect: host too
 *    long" (256 bytes or more), "connect: pin must be \"SHA256:...\" (got ...)",
 *    "connect: cannot resolve HOST".
 * -2 "connect: already connected".
 * -3 "connect: refused", "connect: socket() failed", "connect: poll failed", "connect:
 *    SYSTEM ERROR TEXT", "connect: failed to send banner", "connect: connection closed by
 *    peer", "connect: REASON" (protocol failure), "connect: server disconnected",
 *    "connect: cancelled" (korvic_disconnect from another thread, also while the name
 *    resolves); "connect: timed out" when the first key exchange does not
 *    finish by the deadline.
 * -4 "HOSTKEY_CHANGED: pinned SHA256:... but server presented SHA256:..." (the connection
 *    is closed; nothing was sent to the authentication service).
 * -10 "connect: timed out" (name resolution or the TCP handshake did not finish in time). */
KORVIC_API int korvic_connect(const char *host, int port, const char *pin, int timeout_ms);

/* Ends the connection: sends DISCONNECT ("bye") within a short fixed limit of a few
 * hundred ms, closes the socket, clears the connection's state and wipes its keys. Safe
 * in every state and from any thread; from another thread while a call waits it cancels
 * that call (THREADS above) and takes the turn the cancelled step gives up (within a
 * slice), so that whenever it returns the socket is closed and the keys are wiped. Data
 * still queued is dropped with the connection (up to the bye's few hundred ms): wait for
 * an upload with korvic_channel_send_eof or korvic_channel_queued first. Stored
 * credentials are kept for korvic_reconnect. */
KORVIC_API void korvic_disconnect(void);

/* Connects again to the last host, port and pin that reached a server and repeats the
 * last successful authentication with the stored credentials. 0 also when already
 * connected (nothing sent). -2 "reconnect: no previous connection"; otherwise the result
 * and message of the failing korvic_connect or authentication step (on an authentication
 * failure the new connection is torn down). -2 "reconnect: credentials forgotten" when
 * korvic_forget_credentials ran while it was under way: nothing more is sent with the old
 * credentials once that call returned, and the new connection is torn down. timeout_ms
 * as for korvic_connect. */
KORVIC_API int korvic_reconnect(int timeout_ms);

/* Wipes what korvic_reconnect would replay: user, password, answer, key text and
 * passphrase (for an application's log-out). The connection, if any, stays up. It takes
 * its turn as a network call does (THREADS above), waiting at most io_ms. */
KORVIC_API void korvic_forget_credentials(void);

/* ---- Authentication ---- each waits within io_ms, one deadline for the whole call. */

/* Password authentication (RFC 4252 section 8); when the server does not offer
 * "password" but offers "keyboard-interactive", answers every prompt with password.
 * 0: authenticated. -1 "auth_password: bad user or password" (NULL, empty or too long).
 * -2 "auth_password: not connected", "already authenticated (disconnect + reconnect to
 *    re-auth)".
 * -5 "auth failed (server offers: METHODS)", "auth refused (server offers: METHODS)": the
 *    server refused; only a refusal reads so.
 * -3 "auth: server disconnected", "auth: connection closed by peer", "auth: REASON",
 *    "auth: cancelled".
 * -6 "auth: REASON" (protocol failure, e.g. "unexpected USERAUTH_SUCCESS" for a success
 *    nobody asked for). -10 "auth: timed out", "auth: timed out waiting for ssh-userauth". */
KORVIC_API int korvic_auth_password(const char *user, const char *password);

/* Keyboard-interactive authentication (RFC 4256): the same answer for every prompt of
 * every round. Results and texts as korvic_auth_password; -1 "auth_kbdint: bad user or
 * answer", -2 "auth_kbdint: not connected". */
KORVIC_API int korvic_auth_keyboard_interactive(const char *user, const char *answer);

/* Public-key authentication (RFC 4252 section 7) with an OpenSSH private key given as the
 * text of its file ("-----BEGIN OPENSSH PRIVATE KEY-----"), Ed25519 or RSA (signed with
 * rsa-sha2-512 or rsa-sha2-256), plain or encrypted (bcrypt_pbkdf and aes256-ctr, as
 * ssh-keygen writes it); passphrase NULL or "" for a plain key. Asks the server first
 * (PK_OK), then signs.
 * 0: authenticated. -1 "auth_key: bad user", "auth_key: empty private key".
 * -2 "auth_key: not connected", "already authenticated (disconnect + reconnect to re-auth)".
 * -8 "auth_key: REASON" from the key reader: "key is encrypted: passphrase required",
 *    "check ints differ (wrong passphrase or corrupt)", "not an OPENSSH PRIVATE KEY block"
 *    (a PEM key: ssh-keygen -p -f KEY rewrites it), "key type is not ssh-rsa" (neither
 *    Ed25519 nor RSA), "unsupported cipher ..."; "key sign failed".
 * -5 "auth_key: server refused key (METHODS)" (the query), "auth_key: server refused
 *    signed request (METHODS)" (after PK_OK), "auth refused (server offers: METHODS)".
 * -3 "auth_key: server disconnected", "auth_key: connection closed by peer", "auth_key:
 *    REASON", "auth_key: cancelled".
 * -6 "auth_key: REASON" (protocol failure). -10 "auth_key: timed out", "auth: timed out
 *    waiting for ssh-userauth". While the ssh-userauth service is requested, the other
 *    failures read "auth: ..." as for korvic_auth_password. The deadline (io_ms) starts once, when the call starts: it
 *    counts the key derivation of a protected key too, during which other threads' calls
 *    and a cancel go on. */
KORVIC_API int korvic_auth_key(const char *user, const char *key_text, const char *passphrase);

/* ---- Channels: slots 0..7 (CHANNEL INDEXES above) ---- */

/* Opens a session channel (RFC 4254 section 6.1) and waits for the server's confirmation
 * within io_ms. The index, or: -2 "channel_open: not connected", "channel open refused";
 * -7 "channel: table full (8)"; -3 "channel open: server disconnected", "channel open:
 * REASON", "channel open: connection closed by peer", "channel open: cancelled"; -6
 * "channel open: REASON"; -10 "channel open: timed out" (the slot is freed). */
KORVIC_API int korvic_channel_open(void);

/* Opens a session channel and starts the subsystem name (at most 60 bytes, e.g. "sftp")
 * on it, waiting for the server's answer within io_ms. The index, or: -1
 * "subsystem_open: bad name"; -2 "subsystem_open: not connected", "subsystem: refused";
 * -7 as korvic_channel_open; -3 "subsystem: server disconnected", "subsystem: REASON",
 * "subsystem: connection closed by peer", "subsystem: cancelled"; -6 "subsystem: REASON";
 * -10 "subsystem: timed out".
 * Its data flows with korvic_channel_read and korvic_channel_write. */
KORVIC_API int korvic_subsystem_open(const char *name);

/* Closes the channel from the client side (CHANNEL_EOF unless sent, then CHANNEL_CLOSE;
 * RFC 4254 section 5.3) and frees its slot; the slot's number is reused only after the
 * server's CLOSE. Never waits, for the server or for another thread: while another
 * thread's step holds the connection, the slot is marked and that step (or the next step
 * of any call) closes it. A call of another thread that waits on the channel returns -2
 * "NAME: channel closed". An index above 7 or a free slot: nothing happens. Unread data of
 * the channel is discarded. */
KORVIC_API void korvic_channel_close(unsigned int chan);

/* Copies up to cap bytes of the channel's data (stdout for a command or shell) into buf,
 * waiting for data within timeout_ms (0 or less: io_ms). Returns the count copied (at
 * least 1), or 0 at the end of the data: the server sent EOF or closed the channel and
 * everything before was read, or cap is 0. The window granted to the server follows what
 * was read, so a slow reader holds at most 2 MiB per channel.
 * -1 "channel_read: bad channel" (index above 7, free slot), "channel_read: bad buffer"
 *    (negative cap, or NULL buf with cap > 0).
 * Bytes that arrived before the connection ended are returned first; the next read
 * returns the failure.
 * -2 "channel_read: channel closed" (closed by another thread during the wait).
 * -3 "channel_read: server disconnected", "channel_read: connection lost",
 *    "channel_read: connection closed by peer", "channel_read: REASON" (e.g. "connection
 *    stalled"), "channel_read: cancelled".
 * -6 "channel_read: REASON". -10 "channel_read: timed out" (nothing arrived). */
KORVIC_API int korvic_channel_read(unsigned int chan, uint8_t *buf, int cap, int timeout_ms);

/* Sends len bytes of data on the channel, within io_ms, as the server's window and
 * maximum packet size allow (RFC 4254 section 5.2). The bytes are queued in order and
 * sent by this and later calls; none is ever sent twice. Written means queued: up to
 * 256 KiB may still wait in the library's queue when this returns. korvic_channel_send_eof
 * is the flush point (it returns once the data and the EOF have left);
 * korvic_channel_queued tells what is still to go.
 * len: every byte was queued.
 * 0 < n < len: a short write, as write(2): the deadline passed after n bytes were
 *    queued; retry with the rest.
 * 0 when len is 0 (nothing sent).
 * -1 "channel_write: bad channel", "channel_write: bad buffer" (negative len, or NULL data
 *    with len > 0).
 * -2 "channel_write: not connected", "channel_write: channel closed" (also when another
 *    thread closed it during the wait), "channel_write: eof sent".
 * -3 "channel_write: server disconnected", "channel_write: connection lost",
 *    "channel_write: connection closed by peer", "channel_write: connection stalled" (no
 *    progress past io_ms), "channel_write: cancelled"; whatever was queued is lost with
 *    the connection.
 * -6 "channel_write: REASON" (protocol failure).
 * -10 "channel_write: window timed out": the deadline passed with nothing queued (the
 *    server granted no window, or a key exchange did not end); "channel_write: timed out"
 *    when another thread's call kept its turn past the deadline. While a key exchange
 *    runs, started by either side, the write queues nothing and waits for it. */
KORVIC_API int korvic_channel_write(unsigned int chan, const uint8_t *data, int len);

/* ---- Commands with collected output ---- */

/* Runs command (at most 4096 bytes, given to the user's shell) on an open session channel
 * with "exec" (RFC 4254 section 6.5), collects its stdout and stderr (up to cap bytes
 * together; 0 or less: 16 MiB) until its exit status and the channel's EOF or CLOSE, then
 * closes the channel and returns. Blocks for at most time_limit_ms (0 or less: 30000).
 * After the exit status the call still collects output until EOF or CLOSE, within the
 * time limit: a command that leaves a background child holding its output, such as
 * "(sleep 60 &); exit 0", returns its exit status only when the limit passes.
 * 0..255: the exit status (a larger value on the wire is clamped to 255); the first
 *    exit-status or exit-signal received wins.
 * 124 no exit status within the limit (output so far is kept); 125 output over the cap
 *    (takes precedence, also when the exit status came first: the output is not whole);
 *    127 ended by a signal (exit-signal).
 * -1 "exec: bad command", "exec: bad channel". -2 "exec: not connected", "exec: channel
 *    closed" (a channel runs one command), "exec: channel not confirmed", "exec: refused"
 *    (the server answered CHANNEL_FAILURE), "exec: channel closed" (closed by another
 *    thread during the wait). -3 "exec: server disconnected", "exec: REASON" (connection
 *    lost during the wait), "exec: cancelled". -6 "exec: REASON" (protocol failure). -10
 *    "exec: timed out waiting for another command" (a
 *    command of another thread did not end within the limit), "exec: timed out" (another
 *    thread's call kept its turn past the limit).
 * The output is read with korvic_exec_stdout and korvic_exec_stderr. */
KORVIC_API int korvic_exec(unsigned int chan, const char *command, int time_limit_ms, int cap);

/* Quotes each of argc (1..64) arguments for a POSIX shell, joins them with spaces and runs
 * the result as korvic_exec does. Results as korvic_exec, and: -1 "exec_argv: bad argv",
 * "exec_argv: quote failed"; 128 "exec_argv: NULL element at N"; 129 "exec_argv: command
 * too long" (over 4095 bytes quoted). chan is an int here (CHANNEL INDEXES above). */
KORVIC_API int korvic_exec_argv(int chan, const char *const *argv, int argc, int time_limit_ms, int cap);

/* Writes src in single quotes for a POSIX shell, each ' as '\'' , NUL-terminated, into dst.
 * 0, or -1 (NULL pointer, or dst_size too small; dst then holds ""). Sets no message and
 * touches no state. 4 * strlen(src) + 4 bytes always suffice. */
KORVIC_API int korvic_exec_argv_quote(const char *src, char *dst, int dst_size);

/* Copies of the last command's collected stdout / stderr: at most 65535 bytes, cut at the
 * first NUL byte. Valid until the next call of the same function (from any thread). */
KORVIC_API const char *korvic_exec_stdout(void);
KORVIC_API const char *korvic_exec_stderr(void);

/* ---- Streams ---- beside the calls above, in the same frame. A stream slot (opened by
 * one of the three open calls) keeps its stderr apart, has no size limit beyond flow
 * control (a caller that does not read stalls the server, not memory), and stays taken
 * after the server's CLOSE until korvic_channel_close, so its last data, stderr and exit
 * status stay readable; reads then return what is buffered and then 0. Its stdout comes
 * through korvic_channel_read, its input goes through korvic_channel_write. Messages begin
 * with the call's short name (exec_open:, shell_open:, tcpip_open:, channel_read_stderr:,
 * channel_send_eof:, exit_status:, window_change:). A slot that is not a stream given to a
 * stream-only call: -2. */

/* Opens a session channel and starts command with "exec", waiting within io_ms for the
 * channel and the server's answer. The slot index, or:
 * -1 "exec_open: bad command". -2 "exec_open: not connected", "exec_open: refused".
 * -7 "channel: table full (8)". -3 "exec_open: REASON" (lost), "exec_open: cancelled".
 * -6 "exec_open: REASON". -10 "exec_open: timed out".
 * A refused or timed-out open frees its slot. korvic_exec on a stream slot: -2
 * "exec: stream channel". */
KORVIC_API int korvic_exec_open(const char *command);

/* Opens an interactive shell: with term (e.g. "xterm-256color") a pty of cols x rows is
 * requested first ("pty-req", the server's default modes), then "shell"; term NULL or ""
 * asks for no pty. The index, or codes as korvic_exec_open with "shell_open: ..."; -1
 * "shell_open: bad terminal name", "shell_open: bad size". */
KORVIC_API int korvic_shell_open(const char *term, int cols, int rows);

/* Opens a "direct-tcpip" channel (RFC 4254 section 7.2) to host:port as seen from the
 * server (originator 127.0.0.1:0). Its bytes flow with korvic_channel_read and
 * korvic_channel_write. The index, or codes as korvic_exec_open with "tcpip_open: ...";
 * -1 "tcpip_open: bad host", "tcpip_open: bad port"; a refusal reads "tcpip_open: refused
 * (REASON TEXT)" with the server's text (for example a closed port). */
KORVIC_API int korvic_tcpip_open(const char *host, int port);

/* The stderr twin of korvic_channel_read for a stream slot (extended data of type 1):
 * the same arguments, waits and results, with "channel_read_stderr: ..." messages, and
 * -2 "channel_read_stderr: not a stream channel". Extended data of other types is
 * counted against the window and dropped. */
KORVIC_API int korvic_channel_read_stderr(unsigned int chan, uint8_t *buf, int cap, int timeout_ms);

/* Sends CHANNEL_EOF once on any confirmed session slot (a stream, a plain or a subsystem
 * channel): the command sees the end of its stdin. It is the slot's flush point: it
 * returns 0 once the slot's data and the EOF have left the library's queue, within io_ms;
 * called again after a timeout, it only waits. 0, or: -1 "channel_send_eof: bad channel";
 * -2 "channel_send_eof: not connected", "channel_send_eof: channel closed",
 * "channel_send_eof: channel not open"; -10 "channel_send_eof: timed out" (the data and
 * the EOF are still queued and go on leaving); -3 / -6 as for a write. A later write on
 * the slot gets -2 "channel_write: eof sent". */
KORVIC_API int korvic_channel_send_eof(unsigned int chan);

/* The bytes that must still leave the library's queue before everything written on the
 * slot (its data, its EOF) has left: the queue up to the slot's last packet. 0 once all
 * of it is on its way to the server. A state copy: never waits. -1
 * "channel_queued: bad channel". */
KORVIC_API int korvic_channel_queued(unsigned int chan);

/* The exit status of the slot's command once the server sent it: "exit-status" as sent
 * (clamped to 0..255), or "exit-signal" as 128 + the signal's POSIX number (HUP 1 ... TERM
 * 15; 255 for a name not known); the first one received wins. Any session slot. A state
 * copy: never waits. Otherwise: -1 "exit_status: bad channel"; -2 "exit_status: not yet
 * known", "exit_status: channel closed without one", "exit_status: not a session channel"
 * (a tcpip slot); -3 "exit_status: connection lost". (korvic_exec keeps 127 for a signal.) */
KORVIC_API int korvic_channel_exit_status(unsigned int chan);

/* Tells the server the terminal's new size ("window-change", no reply asked) on a stream
 * session slot. 0, or: -1 "window_change: bad channel", "window_change: bad size"; -2
 * "window_change: not a stream session channel", "window_change: not connected",
 * "window_change: channel closed". */
KORVIC_API int korvic_channel_window_change(unsigned int chan, int cols, int rows);

/* ---- Sessions ---- several connections in one process. A session is a record of its
 * own: its connection, its channel slots (0..7, as the default session's), its settings
 * (timeouts, keepalive), its stored credentials, its status and its locks. The unprefixed
 * calls above are the default session's forms: korvic_NAME(...) is exactly
 * korvic_s_NAME(korvic_default_session(), ...). Each korvic_s_NAME takes the session
 * first and otherwise the arguments, results, codes and messages of korvic_NAME; a NULL
 * session is -1 "NAME: no session" (the text calls then return "", korvic_s_is_connected
 * 0). Calls on different sessions share no lock and no buffer: they run in parallel from
 * different threads, and each session follows THREADS above on its own. The last-error
 * text stays per thread (korvic_last_error tells the calling thread's last failure, on any
 * session); korvic_s_last_error copies the last failure on one session. The per-thread
 * copies of korvic_s_host_fingerprint, korvic_s_negotiated and korvic_s_server_message are
 * rewritten by the thread's next such call on any session; korvic_s_exec_stdout and
 * korvic_s_exec_stderr copy into the session's own buffers, valid until the next such
 * call on that session. */
typedef struct korvic_session korvic_session;

/* A new session, not connected, with the default settings; NULL when out of memory. */
KORVIC_API korvic_session *korvic_session_new(void);

/* Ends s: cancels a call inside it (which returns -3 "NAME: cancelled"), waits until none
 * is inside, disconnects, wipes its credentials and keys, and frees it. No call may start
 * on s once this has begun. NULL: nothing. The default session is only disconnected. */
KORVIC_API void korvic_session_free(korvic_session *s);

/* The record of the unprefixed calls. Never NULL. */
KORVIC_API korvic_session *korvic_default_session(void);

/* Copies the message of the last failed call on s (at most cap - 1 bytes, NUL-terminated)
 * into buf: the count copied, "" before any failure. -1 "last_error: no session",
 * "last_error: bad buffer" (NULL buf or cap < 1). */
KORVIC_API int korvic_s_last_error(korvic_session *s, char *buf, int cap);

KORVIC_API const char *korvic_s_host_fingerprint(korvic_session *s);
KORVIC_API const char *korvic_s_negotiated(korvic_session *s);
KORVIC_API const char *korvic_s_server_message(korvic_session *s);
KORVIC_API int korvic_s_is_connected(korvic_session *s);
KORVIC_API int korvic_s_set_timeouts(korvic_session *s, int connect_ms, int io_ms, int reserved_ms);
KORVIC_API int korvic_s_keepalive(korvic_session *s, uint32_t seconds);
KORVIC_API int korvic_s_connect(korvic_session *s, const char *host, int port, const char *pin, int timeout_ms);
/* korvic_s_connect over a connected stream socket the caller made (a proxy's, or an
 * Android socket its VPN service protected), within timeout_ms (0 or less: connect_ms):
 * identification, the first key exchange and the pin check, with the results and texts
 * of korvic_connect's later phases named "connect_fd: ..." (HOSTKEY_CHANGED unchanged).
 * The session owns fd once the arguments pass (it is closed with the connection, or at
 * once on a failure); on -1 the caller keeps it. -1 "connect_fd: bad descriptor" (fd < 0),
 * "connect_fd: pin must be ..."; -2 "connect_fd: already connected"; -3 "connect_fd:
 * descriptor cannot be made non-blocking". korvic_s_reconnect on such a session is -2
 * "reconnect: no address". */
KORVIC_API int korvic_s_connect_fd(korvic_session *s, int fd, const char *pin, int timeout_ms);

/* korvic_s_connect through a jump host: the transport is a direct-tcpip channel of via, an
 * authenticated session, to host:port as via's server reaches it; nested to any depth (via
 * may itself be over a hop). The channel is internal to via: via's channel calls do not
 * see its slot, which counts against via's table. Results and texts as korvic_connect's,
 * named "connect_via: ..."; and -1 "connect_via: no session" (NULL via), "connect_via:
 * loop" (s is via, or via reaches s through its hops), "connect_via: bad host"; -2
 * "connect_via: hop not connected", "connect_via: hop not authenticated", "connect_via:
 * refused (REASON TEXT)" (the hop's server refused the channel). When via fails or
 * disconnects, s ends too: its calls return -3 "NAME: hop: REASON". korvic_s_reconnect
 * dials again through the same hop. korvic_session_free(via) while sessions still use it
 * as their hop disconnects it (they fail as above) and frees it when the last of them is
 * freed or connects elsewhere. A call on s takes via's turn after its own, never the
 * reverse. */
KORVIC_API int korvic_s_connect_via(korvic_session *s, korvic_session *via, const char *host, int port,
                                    const char *pin, int timeout_ms);
KORVIC_API void korvic_s_disconnect(korvic_session *s);
KORVIC_API int korvic_s_reconnect(korvic_session *s, int timeout_ms);
KORVIC_API void korvic_s_forget_credentials(korvic_session *s);
KORVIC_API int korvic_s_auth_password(korvic_session *s, const char *user, const char *password);
KORVIC_API int korvic_s_auth_keyboard_interactive(korvic_session *s, const char *user, const char *answer);
KORVIC_API int korvic_s_auth_key(korvic_session *s, const char *user, const char *key_text, const char *passphrase);
KORVIC_API int korvic_s_channel_open(korvic_session *s);
KORVIC_API int korvic_s_subsystem_open(korvic_session *s, const char *name);
KORVIC_API void korvic_s_channel_close(korvic_session *s, unsigned int chan);
KORVIC_API int korvic_s_channel_read(korvic_session *s, unsigned int chan, uint8_t *buf, int cap, int timeout_ms);
KORVIC_API int korvic_s_channel_write(korvic_session *s, unsigned int chan, const uint8_t *data, int len);
KORVIC_API int korvic_s_exec(korvic_session *s, unsigned int chan, const char *command, int time_limit_ms, int cap);
KORVIC_API int korvic_s_exec_argv(korvic_session *s, int chan, const char *const *argv, int argc, int time_limit_ms,
                                  int cap);
KORVIC_API const char *korvic_s_exec_stdout(korvic_session *s);
KORVIC_API const char *korvic_s_exec_stderr(korvic_session *s);
KORVIC_API int korvic_s_exec_open(korvic_session *s, const char *command);
KORVIC_API int korvic_s_shell_open(korvic_session *s, const char *term, int cols, int rows);
KORVIC_API int korvic_s_tcpip_open(korvic_session *s, const char *host, int port);
KORVIC_API int korvic_s_channel_read_stderr(korvic_session *s, unsigned int chan, uint8_t *buf, int cap,
                                            int timeout_ms);
KORVIC_API int korvic_s_channel_send_eof(korvic_session *s, unsigned int chan);
KORVIC_API int korvic_s_channel_queued(korvic_session *s, unsigned int chan);
KORVIC_API int korvic_s_channel_exit_status(korvic_session *s, unsigned int chan);
KORVIC_API int korvic_s_channel_window_change(korvic_session *s, unsigned int chan, int cols, int rows);

/* ---- Non-blocking mode ---- one loop (poll, epoll, libuv, an Android Looper) drives
 * many sessions. In this mode a call that would wait does all it can now and returns -11
 * (KORVIC_AGAIN) "NAME: would block"; the caller waits until korvic_s_fd is readable or
 * korvic_s_timeout ms pass, and calls the same function again: the repeat goes on where
 * the first attempt stopped, under the first attempt's deadline and with its arguments,
 * and returns what the blocking call returns (the same codes, -10 past the deadline).
 * The calls that go on so are the connects (korvic_s_connect, _connect_fd, _connect_via),
 * the authentications, the channel opens (channel, subsystem, exec, shell, tcpip), exec
 * and exec_argv, and send_eof; while one of them is under way, another of them returns
 * -2 "NAME: busy". Reads return what is buffered, else -11; writes take what the window
 * and the queue allow (a short count), else -11; status calls, korvic_s_channel_close and
 * korvic_s_disconnect never wait. korvic_s_reconnect is blocking only: -2 in this mode. A
 * host name is resolved on the resolver thread, so the loop never blocks on it; through a
 * hop (korvic_s_connect_via) the hop's channel open goes on at the repeats too. */

/* Sets the mode of s: blocking 1 (the default) or 0. -2 "set_blocking: the default session
 * is always blocking", "set_blocking: busy" (a call is inside or under way); -3
 * "set_blocking: no event descriptor". */
KORVIC_API int korvic_s_set_blocking(korvic_session *s, int blocking);

/* The descriptor to watch for s in non-blocking mode, the same for the session's whole
 * life: an event descriptor that becomes readable when the socket (or the resolver, or the
 * hop's socket) has input or the queued output can move. -2 "fd: session is blocking". */
KORVIC_API int korvic_s_fd(korvic_session *s);

/* What to poll korvic_s_fd for: KORVIC_WANT_READ while the session is connected or a call
 * is under way, else 0 (the descriptor signals output progress as input too). */
KORVIC_API int korvic_s_events(korvic_session *s);

/* Milliseconds until korvic_s_process (or the call under way) must run even without input:
 * the deadline of the call under way or the next keepalive; 0 when work is waiting now
 * (channel data read and decrypted but not yet taken by a read, which the descriptor will
 * not signal again: an edge-triggered loop never stalls on it); -1 when nothing is timed. */
KORVIC_API int korvic_s_timeout(korvic_session *s);

/* One step that waits for nothing: sends what the queue holds, reads and handles what the
 * descriptor has until it would block, runs the timers. 0, or the code of a failure of
 * the connection (-3, -6) with its message. The call under way is not ended here: its
 * repeat reports its own result (past its deadline, -10). */
KORVIC_API int korvic_s_process(korvic_session *s);

/* ---- Self-test ---- */

/* Known-answer tests of the cryptographic primitives (SHA-256, HMAC, AES, GCM, ChaCha20-
 * Poly1305, X25519, Ed25519, RSA, ...): 0, or -9 with the failing test named. */
KORVIC_API int korvic_selftest(void);

/* ---- Test hooks ---- drive the upper layers without a server; they refuse to act while a
 * real socket is open. Not for production use. */
KORVIC_API void korvic_test_skip_kex(int authenticated, const char *user);
KORVIC_API void korvic_test_set_keys(unsigned int cipher, int mac, const uint8_t key_block[64]);

#ifdef __cplusplus
}
#endif

#endif
