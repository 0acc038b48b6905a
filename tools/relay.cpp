// The relay of the korvic tools: stdin, stdout, stderr and the window to
// and from one channel, from one poll loop.
#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvic.h"
#include "say.h"
#include "term.h"
#include "text.h"

// One read of stdin, and one read of the channel: large enough for few
// calls per byte, small against the channel's 2 MiB window, which bounds
// what the library holds.
constexpr size_t kStdinChunk = 256 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMarkerScanMax = 64 * 1024;

namespace {

// One of our standard descriptors as the loop uses it. O_NONBLOCK on the
// descriptor itself would hold for every process that shares its open file
// (the shell's terminal, a pipe of make's jobs), so a pipe or a terminal is
// opened once more through /proc for a description of our own; a socket is
// read and written with MSG_DONTWAIT. Anything else (a file, /dev/null)
// never keeps a read or write waiting long and is used as it is.
struct std_end {
    int fd = -1;       // what read and write use
    int own = -1;      // our own open of the same pipe or terminal, closed at the end
    bool sock = false;
};

std_end end_open(int fd, int mode)
{
    std_end e;
    e.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) return e;
    if (S_ISSOCK(st.st_mode)) {
        e.sock = true;
        return e;
    }
    if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(fd))) return e;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat ost;
    if (own < 0) return e;
    if (fstat(own, &ost) != 0 || ost.st_dev != st.st_dev || ost.st_ino != st.st_ino) {
        close(own);
        return e;
    }
    e.fd = e.own = own;
    return e;
}

void end_close(std_end &e)
{
    if (e.own >= 0) close(e.own);
    e.own = -1;
}

ssize_t end_read(const std_end &e, void *p, size_t n)
{
    return e.sock ? recv(e.fd, p, n, MSG_DONTWAIT) : read(e.fd, p, n);
}

ssize_t end_write(const std_end &e, const void *p, size_t n)
{
    return e.sock ? send(e.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(e.fd, p, n);
}

// Output on its way to stdout or stderr: what the channel gave that the
// descriptor has not taken yet.
struct sink {
    std_end end;
    std::string pend;
    size_t off = 0;
    bool failed = false;   // a write failed: errno in err, the rest dropped
    int err = 0;
};

bool sink_empty(const sink &k)
{
    return k.off == k.pend.size();
}

// Writes what k holds as far as the descriptor takes it now (all of it when
// the descriptor is a blocking one). False once a write failed.
bool sink_flush(sink &k)
{
    while (!k.failed && k.off < k.pend.size()) {
        ssize_t w = end_write(k.end, k.pend.data() + k.off, k.pend.size() - k.off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;   // poll for POLLOUT
        if (w <= 0) {
            k.failed = true;
            k.err = w < 0 ? errno : EIO;
            break;
        }
        k.off += size_t(w);
    }
    if (k.failed || k.off == k.pend.size()) {
        k.pend.clear();
        k.off = 0;
    }
    return !k.failed;
}

// Writes all of what k holds, waiting for the descriptor: the end of a
// relay that failed.
void sink_drain(sink &k)
{
    while (!k.failed && !sink_empty(k)) {
        sink_flush(k);
        if (k.failed || sink_empty(k)) break;
        struct pollfd p = {k.end.fd, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    }
}

// Writes p as far as the descriptor takes it now when k holds nothing else,
// and keeps the rest.
void sink_put(sink &k, const uint8_t *p, size_t n)
{
    while (!k.failed && sink_empty(k) && n > 0) {
        ssize_t w = end_write(k.end, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w <= 0) {
            k.failed = true;
            k.err = w < 0 ? errno : EIO;
            return;
        }
        p += w;
        n -= size_t(w);
    }
    if (!k.failed) k.pend.append((const char *)p, n);
}

// The relay's whole state.
struct loop {
    relay &r;
    std_end in;
    sink out, err;
    std::vector<uint8_t> inbuf = std::vector<uint8_t>(kStdinChunk);
    size_t in_len = 0, in_off = 0;   // read from stdin, not yet taken by the channel
    std::vector<uint8_t> rbuf = std::vector<uint8_t>(kReadChunk);
    std::string held;                // output before the marker
    bool stdin_open = false;
    bool eof_tried = false, eof_done = false;
    bool out_end = false, err_end = false;
    bool lost = false;               // korvic_s_process failed: the reads tell how
    unsigned long long sent = 0, received = 0;
    explicit loop(relay &rr) : r(rr) {}
};

// Output for stdout, dropping what comes before the marker while one is set.
void put_output(loop &l, const uint8_t *p, size_t n)
{
    if (l.r.skip_to.empty()) {
        sink_put(l.out, p, n);
        return;
    }
    l.held.append((const char *)p, n);
    size_t at = l.held.find(l.r.skip_to);
    if (at == std::string::npos) {
        if (l.held.size() <= kMarkerScanMax) return;
        at = 0;   // no marker after this much: show everything
    } else {
        at += l.r.skip_to.size();
    }
    l.r.skip_to.clear();
    sink_put(l.out, (const uint8_t *)l.held.data() + at, l.held.size() - at);
    l.held.clear();
}

// The connection failed with the message err: what the channel holds still
// goes to stdout and stderr, then the message and 255.
int fail_after_output(loop &l, const std::string &err)
{
    korvic_session *s = l.r.s;
    unsigned ch = unsigned(l.r.ch);
    int n;
    sink_drain(l.out);
    while ((n = korvic_s_channel_read(s, ch, l.rbuf.data(), int(l.rbuf.size()), 1)) > 0) {
        put_output(l, l.rbuf.data(), size_t(n));
        sink_drain(l.out);
    }
    if (!l.held.empty()) sink_put(l.out, (const uint8_t *)l.held.data(), l.held.size());
    sink_drain(l.out);
    fflush(stderr);
    sink_drain(l.err);
    while (l.r.stream && (n = korvic_s_channel_read_stderr(s, ch, l.rbuf.data(), int(l.rbuf.size()), 1)) > 0) {
        sink_put(l.err, l.rbuf.data(), size_t(n));
        sink_drain(l.err);
    }
    say("%s", text_printable(err.c_str()).c_str());
    return kExitFail;
}

// A read that gave n: -11 (and -10) is nothing yet, 0 the end, -1 a plain
// slot freed once the server's CLOSE was read (its end too); another code
// is the failure of the connection: 1 then.
int read_result(int n, bool *ended)
{
    if (n == 0 || n == KORVIC_ERR_ARG) *ended = true;
    return n < 0 && n != KORVIC_AGAIN && n != KORVIC_ERR_TIMEOUT && n != KORVIC_ERR_ARG;
}

// Moves what can move without waiting, in rounds until one moves nothing:
// stdin's end, the channel's stderr and stdout into the sinks (while they
// are empty) and on to our descriptors, stdin's bytes into the channel. A
// call that finds nothing to do takes a step of the session, which may hand
// what it read to another of them (stdout to the stderr read, a window to
// the write): the reads come after the calls whose steps most often bring
// them data, the write after the reads, and an end that was reached counts
// as a move. 0, or an exit status after a message.
int move(loop &l)
{
    korvic_session *s = l.r.s;
    unsigned ch = unsigned(l.r.ch);
    for (bool moved = true; moved;) {
        moved = false;
        if (!l.stdin_open && l.in_len == 0 && !l.eof_done) {
            // Repeated after -11 until the data before it and the EOF left.
            int e = korvic_s_channel_send_eof(s, ch);
            l.eof_tried = true;
            if (e != KORVIC_AGAIN) {
                l.eof_done = true;
                if (e != 0 && !korvic_s_is_connected(s)) return fail_after_output(l, korvic_last_error());
            }
        }
        if (!l.err_end && sink_empty(l.err)) {
            int n = korvic_s_channel_read_stderr(s, ch, l.rbuf.data(), int(l.rbuf.size()), 0);
            if (n > 0) {
                fflush(stderr);   // our own messages first
                sink_put(l.err, l.rbuf.data(), size_t(n));
            } else if (read_result(n, &l.err_end)) {
                return fail_after_output(l, korvic_last_error());
            }
            moved = moved || n > 0 || l.err_end;
        }
        if (!l.out_end && sink_empty(l.out)) {
            int n = korvic_s_channel_read(s, ch, l.rbuf.data(), int(l.rbuf.size()), 0);
            if (n > 0) {
                put_output(l, l.rbuf.data(), size_t(n));
                l.received += (unsigned long long)n;
            } else if (read_result(n, &l.out_end)) {
                return fail_after_output(l, korvic_last_error());
            }
            moved = moved || n > 0 || l.out_end;
        }
        if (!sink_flush(l.out)) {
            // A reader that closed its end (`| head -1`) is no fault to
            // report: 255 without a word, as ssh ends.
            if (l.out.err != EPIPE) say("stdout: %s", strerror(l.out.err));
            return kExitFail;
        }
        sink_flush(l.err);   // the remote stderr is best effort, as our own messages
        if (l.in_off < l.in_len) {
            // A short count or -11: the window or the queue is full; the
            // rest stays in hand and stdin unread.
            int w = korvic_s_channel_write(s, ch, l.inbuf.data() + l.in_off, int(l.in_len - l.in_off));
            if (w > 0) {
                l.in_off += size_t(w);
                l.sent += (unsigned long long)w;
                moved = true;
                // What the socket did not take stays queued: a step has the
                // session's descriptor wake when it can move.
                if (korvic_s_channel_queued(s, ch) > 0 && korvic_s_process(s) < 0) l.lost = true;
            } else if (w == KORVIC_ERR_STATE || w == KORVIC_ERR_ARG) {
                // The server closed the channel: its input is no longer wanted.
                l.in_off = l.in_len;
                l.stdin_open = false;
                l.eof_done = true;
            } else if (w != KORVIC_AGAIN && w != KORVIC_ERR_TIMEOUT) {
                return fail_after_output(l, korvic_last_error());
            }
            if (l.in_off == l.in_len) l.in_off = l.in_len = 0;
        }
    }
    return 0;
}

// Reads what stdin has now, when the buffer is empty.
void read_stdin(loop &l)
{
    ssize_t n = end_read(l.in, l.inbuf.data(), l.inbuf.size());
    if (n > 0) {
        l.in_off = 0;
        l.in_len = size_t(n);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) say("stdin: %s", strerror(errno));
    l.stdin_open = false;
    end_close(l.in);
    VSAY("end of stdin after %llu bytes", l.sent);
}

void window_changed(loop &l)
{
    term_window_drain();
    int cols, rows;
    term_size(STDIN_FILENO, &cols, &rows);
    if (korvic_s_channel_window_change(l.r.s, unsigned(l.r.ch), cols, rows) == 0) VSAY("window %dx%d", cols, rows);
}

int relay_loop(loop &l)
{
    korvic_session *s = l.r.s;
    for (;;) {
        int code = move(l);
        if (code != 0) return code;
        if (l.out_end && l.err_end && sink_empty(l.out) && sink_empty(l.err)) break;

        struct pollfd fds[5];
        int nf = 0, in_i = -1, out_i = -1, err_i = -1, w_i = -1, s_i = -1;
        if (l.stdin_open && l.in_len == 0) {
            in_i = nf;
            fds[nf++] = {l.in.fd, POLLIN, 0};
        }
        if (!sink_empty(l.out)) {
            out_i = nf;
            fds[nf++] = {l.out.end.fd, POLLOUT, 0};
        }
        if (!sink_empty(l.err)) {
            err_i = nf;
            fds[nf++] = {l.err.end.fd, POLLOUT, 0};
        }
        if (l.r.winch) {
            w_i = nf;
            fds[nf++] = {term_window_fd(), POLLIN, 0};
        }
        int wait_ms = -1;
        if (!l.lost && (korvic_s_events(s) & KORVIC_WANT_READ)) {
            s_i = nf;
            fds[nf++] = {korvic_s_fd(s), POLLIN, 0};
            wait_ms = korvic_s_timeout(s);
        }
        if (nf == 0) {
            // Nothing left to wait for: the session ended without its reads
            // saying so.
            char e[512];
            korvic_s_last_error(s, e, sizeof e);
            return fail_after_output(l, e[0] ? e : "connection lost");
        }
        int pr = poll(fds, nfds_t(nf), wait_ms);
        if (pr < 0 && errno == EINTR) continue;   // SIGWINCH: its pipe is readable now
        if (pr < 0) {
            say("poll: %s", strerror(errno));
            return kExitFail;
        }
        if (w_i >= 0 && fds[w_i].revents) window_changed(l);
        if (s_i >= 0 && (pr == 0 || fds[s_i].revents)) {
            // The session's input, its queue's progress or its timers: what
            // came is buffered for the reads, and the channel may take more.
            if (korvic_s_process(s) < 0) l.lost = true;
        }
        if (in_i >= 0 && fds[in_i].revents) read_stdin(l);
        if (out_i >= 0 && fds[out_i].revents) sink_flush(l.out);   // a failure is said by move
        if (err_i >= 0 && fds[err_i].revents) sink_flush(l.err);
    }
    if (!l.held.empty()) {
        sink_put(l.out, (const uint8_t *)l.held.data(), l.held.size());
        l.held.clear();
        sink_drain(l.out);
    }
    if (l.eof_tried && !l.eof_done) (void)korvic_s_channel_send_eof(s, unsigned(l.r.ch));   // ends the one under way
    VSAY("stream closed by the server: sent %llu bytes, received %llu bytes", l.sent, l.received);
    return 0;
}

}   // namespace

int relay_run(relay &r, bool read_stdin)
{
    loop l(r);
    l.stdin_open = read_stdin;
    l.err_end = !r.stream;
    if (read_stdin) l.in = end_open(STDIN_FILENO, O_RDONLY);
    l.out.end = end_open(STDOUT_FILENO, O_WRONLY);
    l.err.end = end_open(STDERR_FILENO, O_WRONLY);
    int code = relay_loop(l);
    end_close(l.in);
    end_close(l.out.end);
    end_close(l.err.end);
    return code;
}

int relay_exit_status(const relay &r)
{
    for (;;) {
        int st = korvic_s_channel_exit_status(r.s, unsigned(r.ch));
        if (st >= 0) return st;
        if (st != KORVIC_ERR_STATE || strcmp(korvic_last_error(), "exit_status: not yet known") != 0) {
            if (st == KORVIC_ERR_STATE) {
                say("the server closed the channel without an exit status");
                return kExitFail;
            }
            return lib_fail(r.s, "exit_status");
        }
        // The status is still to come: wait for the session's input.
        struct pollfd p = {korvic_s_fd(r.s), POLLIN, 0};
        if (poll(&p, 1, korvic_s_timeout(r.s)) < 0 && errno != EINTR) {
            say("poll: %s", strerror(errno));
            return kExitFail;
        }
        (void)korvic_s_process(r.s);   // a failure shows in the status
    }
}
