// The relay of the korvic tools: stdin, stdout, stderr and the window to
// and from one channel.
#include "relay.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "korvic.h"
#include "say.h"
#include "term.h"
#include "text.h"

// Poll slice on stdin while nothing moves: short enough for a keystroke's
// echo, long enough for an idle session to sleep.
constexpr int kSliceMs = 10;
// Channel read timeouts: stdout while stdin is watched, while it is not
// (then the read paces the loop), and stderr.
constexpr int kReadMs = 5;
constexpr int kReadIdleMs = 20;
constexpr int kReadErrMs = 1;
// After the output ended, how long one wait for the exit status lasts.
constexpr int kStatusSliceMs = 100;
constexpr size_t kStdinChunk = 512 * 1024;
constexpr size_t kBulkRead = 4096;
// One read takes all a channel buffer can hold (the 2 MiB window and a
// little), so the receive window is open again before every write: a write
// that waits for the server's window never waits on output we hold back.
constexpr size_t kReadChunk = 2 * 1024 * 1024 + 256 * 1024;
// How long the loop waits for a write started just now: 2 ms in 50 us steps.
constexpr int kWriteWaitTries = 40;
constexpr int kWriteWaitUs = 50;
constexpr size_t kMarkerScanMax = 64 * 1024;

static bool write_fd_all(int fd, const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= (size_t)w;
    }
    return true;
}

// Output to stdout, dropping what comes before the marker while one is set.
static bool put_output(relay &s, std::string *held, const uint8_t *p, size_t n)
{
    if (s.skip_to.empty()) return write_fd_all(STDOUT_FILENO, p, n);
    held->append((const char *)p, n);
    size_t at = held->find(s.skip_to);
    if (at == std::string::npos) {
        if (held->size() <= kMarkerScanMax) return true;
        at = 0;   // no marker after this much: show everything
    } else {
        at += s.skip_to.size();
    }
    s.skip_to.clear();
    bool ok = write_fd_all(STDOUT_FILENO, held->data() + at, held->size() - at);
    held->clear();
    return ok;
}

// One korvic_channel_write in flight on a thread of its own: a write waits
// for the server's window (RFC 4254 section 5.2), and the server may grant it
// only once its command got rid of output we have still to read. The loop
// keeps reading meanwhile; the library gives the two calls turns.
struct stdin_writer {
    std::vector<uint8_t> in = std::vector<uint8_t>(kStdinChunk);   // read from stdin
    pthread_t thread;
    bool running = false;
    std::atomic<bool> done{false};
    unsigned ch = 0;
    const uint8_t *p = nullptr;
    int n = 0;
    int rc = 0;
    std::string err;   // the writing thread's last-error text
};

static void *stdin_writer_main(void *arg)
{
    stdin_writer *w = (stdin_writer *)arg;
    w->rc = korvic_channel_write(w->ch, w->p, w->n);
    if (w->rc < 0) w->err = korvic_last_error();
    w->done.store(true);
    return nullptr;
}

static int relay_loop(relay &s, bool read_stdin, stdin_writer &wr);

// A read failed (the connection ended): what the channel holds still goes to
// stdout and stderr, then the read's message and 255.
static int fail_after_output(relay &s, std::string *held, std::vector<uint8_t> &buf)
{
    std::string err = korvic_last_error();
    int r;
    while ((r = korvic_channel_read((unsigned)s.ch, buf.data(), (int)buf.size(), 1)) > 0)
        put_output(s, held, buf.data(), (size_t)r);
    if (!held->empty()) write_fd_all(STDOUT_FILENO, held->data(), held->size());
    fflush(stderr);
    while (s.stream && (r = korvic_channel_read_stderr((unsigned)s.ch, buf.data(), (int)buf.size(), 1)) > 0)
        write_fd_all(STDERR_FILENO, buf.data(), (size_t)r);
    say("%s", text_printable(err.c_str()).c_str());
    return kExitFail;
}

int relay_run(relay &s, bool read_stdin)
{
    stdin_writer wr;
    int code = relay_loop(s, read_stdin, wr);
    if (wr.running) {
        // After a failure nobody waits for the write: closing the channel
        // ends it within a slice. After the stream's end it ends with the
        // server's CLOSE (or at the I/O timeout).
        if (code != 0) korvic_channel_close((unsigned)s.ch);
        pthread_join(wr.thread, nullptr);
    }
    return code;
}

static int relay_loop(relay &s, bool read_stdin, stdin_writer &wr)
{
    std::vector<uint8_t> &in = wr.in;
    std::vector<uint8_t> buf(kReadChunk);
    size_t pend = 0, pend_off = 0;   // read from stdin, not yet written
    bool stdin_open = read_stdin, eof_sent = false;
    bool out_end = false, err_end = !s.stream;
    bool busy = true;
    std::string held;
    unsigned long long sent = 0, received = 0;
    while (!out_end || !err_end) {
        struct pollfd fds[2];
        int nf = 0, in_i = -1, w_i = -1;
        if (stdin_open && pend_off == pend) {
            in_i = nf;
            fds[nf++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (s.winch) {
            w_i = nf;
            fds[nf++] = {term_window_fd(), POLLIN, 0};
        }
        int pr = poll(fds, (nfds_t)nf, busy || in_i < 0 ? 0 : kSliceMs);
        if (pr < 0 && errno != EINTR) {
            say("poll: %s", strerror(errno));
            return kExitFail;
        }
        busy = false;
        if (pr > 0 && w_i >= 0 && fds[w_i].revents) {
            term_window_drain();
            int cols, rows;
            term_size(STDIN_FILENO, &cols, &rows);
            if (korvic_channel_window_change((unsigned)s.ch, cols, rows) == 0) VSAY("window %dx%d", cols, rows);
        }
        if (pr > 0 && in_i >= 0 && fds[in_i].revents) {
            // Gather what stdin has ready, up to one buffer, for fewer and
            // larger writes.
            pend = pend_off = 0;
            while (pend < in.size()) {
                ssize_t n = read(STDIN_FILENO, in.data() + pend, in.size() - pend);
                if (n < 0 && errno == EINTR) continue;
                if (n > 0) {
                    // A large read means a bulk writer (a pipe hands out 64 KiB):
                    // wait a moment for more. A keystroke goes out at once.
                    pend += (size_t)n;
                    struct pollfd more = {STDIN_FILENO, POLLIN, 0};
                    if (poll(&more, 1, n >= (ssize_t)kBulkRead ? 1 : 0) <= 0) break;
                    continue;
                }
                if (n < 0 && errno == EAGAIN) break;
                if (n < 0) say("stdin: %s", strerror(errno));
                stdin_open = false;
                VSAY("end of stdin after %llu bytes", sent + pend);
                break;
            }
        }
        if (!wr.running && pend_off < pend) {
            wr.ch = (unsigned)s.ch;
            wr.p = in.data() + pend_off;
            wr.n = (int)(pend - pend_off);
            wr.done.store(false);
            if (pthread_create(&wr.thread, nullptr, stdin_writer_main, &wr) != 0) {
                say("stdin: cannot start a thread");
                return kExitFail;
            }
            wr.running = true;
            busy = true;
            // Within the window a write is done at once: wait that long, outside
            // the library, so that a keystroke leaves before the next read.
            for (int i = 0; i < kWriteWaitTries && !wr.done.load(); i++) usleep(kWriteWaitUs);
        }
        if (wr.running && wr.done.load()) {
            pthread_join(wr.thread, nullptr);
            wr.running = false;
            int w = wr.rc;
            if (w > 0) {
                pend_off += (size_t)w;
                sent += (unsigned long long)w;
                busy = true;
            } else if (w == KORVIC_ERR_STATE || w == KORVIC_ERR_ARG) {
                // The server closed the channel: its input is no longer wanted.
                pend = pend_off = 0;
                stdin_open = false;
                eof_sent = true;
            } else if (w != KORVIC_ERR_TIMEOUT) {   // a full window: read, then try again
                say("%s", text_printable(wr.err.c_str()).c_str());
                return kExitFail;
            }
        }
        if (!stdin_open && pend_off == pend && !eof_sent) {
            eof_sent = true;
            if (korvic_channel_send_eof((unsigned)s.ch) != 0 && !korvic_is_connected())
                return lib_fail("channel_send_eof");
        }
        if (!out_end) {
            int r = korvic_channel_read((unsigned)s.ch, buf.data(), (int)buf.size(),
                                        busy ? 1 : in_i >= 0 ? kReadMs : kReadIdleMs);
            if (r > 0) {
                if (!put_output(s, &held, buf.data(), (size_t)r)) {
                    // A reader that closed its end (`| head -1`) is no fault to
                    // report: 255 without a word, as ssh ends.
                    if (errno != EPIPE) say("stdout: %s", strerror(errno));
                    return kExitFail;
                }
                received += (unsigned long long)r;
                busy = true;
            } else if (r == 0 || r == KORVIC_ERR_ARG) {
                out_end = true;   // -1: a plain slot is freed once the server's CLOSE was read
            } else if (r != KORVIC_ERR_TIMEOUT) {
                return fail_after_output(s, &held, buf);
            }
        }
        if (!err_end) {
            int r = korvic_channel_read_stderr((unsigned)s.ch, buf.data(), (int)buf.size(), kReadErrMs);
            if (r > 0) {
                fflush(stderr);
                write_fd_all(STDERR_FILENO, buf.data(), (size_t)r);
                busy = true;
            } else if (r == 0) {
                err_end = true;
            } else if (r != KORVIC_ERR_TIMEOUT) {
                return fail_after_output(s, &held, buf);
            }
        }
    }
    if (!held.empty()) write_fd_all(STDOUT_FILENO, held.data(), held.size());
    VSAY("stream closed by the server: sent %llu bytes, received %llu bytes", sent, received);
    return 0;
}

// Reads after EOF pump the connection.
int relay_exit_status(const relay &s)
{
    uint8_t none[1];
    for (;;) {
        int st = korvic_channel_exit_status((unsigned)s.ch);
        if (st >= 0) return st;
        if (st != KORVIC_ERR_STATE || strcmp(korvic_last_error(), "exit_status: not yet known") != 0) {
            if (st == KORVIC_ERR_STATE) {
                say("the server closed the channel without an exit status");
                return kExitFail;
            }
            return lib_fail("exit_status");
        }
        int r = korvic_channel_read((unsigned)s.ch, none, sizeof none, kStatusSliceMs);
        if (r < 0 && r != KORVIC_ERR_TIMEOUT) return lib_fail("channel_read");
    }
}
