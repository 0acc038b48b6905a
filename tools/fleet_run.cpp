// The run of korvic-fleet: the poll loop and each host's way through it.
#include "fleet_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet_json.h"
#include "fleet_outdir.h"
#include "korvic.h"
#include "pins.h"
#include "say.h"
#include "text.h"

namespace {

constexpr int kProgressMs = 250;          // the progress line's refresh
constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kKeptFirst = 4096;       // a stream's first allocation
constexpr int kReadRounds = 8;            // rounds of reads for one host before the others' turn

enum run_step : uint8_t { ST_CONNECT, ST_AUTH_KEY, ST_AUTH_PASSWORD, ST_EXEC_OPEN, ST_RUN, ST_END };

// One output stream of a host under way: kept in memory up to the cap, or
// written to its file up to the cap; the rest is only counted.
struct sink {
    fleet_stream s;
    int fd = -1;
    uint64_t held = 0;       // bytes kept or written
    int write_errno = 0;     // the file's first write failure
    bool ended = false;      // the read returned 0: the end of the stream
};

struct host_run {
    const fleet_host *h = nullptr;
    korvic_session *s = nullptr;
    run_step step = ST_CONNECT;
    int ch = -1;
    bool eof_sent = false;
    bool again = false;          // left with more to read: due at once
    std::string pin;             // the pin connected with; empty: none known
    uint64_t t_phase = 0;        // the present phase's start
    uint64_t cmd_deadline = 0;
    sink out, err;
    fleet_result r;
};

volatile sig_atomic_t g_stop_signal = 0;
int g_wake[2] = {-1, -1};

void on_stop(int sig)
{
    int saved = errno;
    g_stop_signal = sig;
    if (g_wake[1] >= 0) {
        char b = 1;
        ssize_t n = write(g_wake[1], &b, 1);   // full pipe: a wake is pending anyway
        (void)n;
    }
    errno = saved;
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

std::string last_error(korvic_session *s)
{
    char e[512];
    if (korvic_s_last_error(s, e, sizeof e) < 0) return korvic_last_error();
    return e;
}

// The run: the hosts under way and what the lines said so far.
struct loop_state {
    fleet_config *cfg = nullptr;
    const std::vector<fleet_host> *hosts = nullptr;
    fleet_tally *tally = nullptr;
    std::vector<std::unique_ptr<host_run>> live;
    std::map<std::string, std::string> accepted;   // --accept-new in this run: HOST:PORT to fingerprint
    bool pins_warned = false;
    bool out_failed = false;       // stdout failed: the run stops
    size_t next = 0, ended = 0;    // the next host to start; the lines written
    uint64_t t0 = 0, last_progress = 0;
    bool progress_shown = false;
    bool stdout_tty = false;       // the lines share the terminal with the progress line
    std::vector<uint8_t> buf = std::vector<uint8_t>(kReadChunk);
};

// Milliseconds from now to deadline, 0 once it passed, at most INT_MAX.
int ms_until(uint64_t deadline)
{
    uint64_t now = now_ms();
    if (deadline <= now) return 0;
    return deadline - now > 0x7FFFFFFF ? 0x7FFFFFFF : int(deadline - now);
}

void fail(host_run &hr, const char *phase, int code, const std::string &msg)
{
    hr.r.phase = phase;
    hr.r.err_code = code < 0 ? code : KORVIC_ERR_STATE;
    hr.r.err_msg = msg;
    hr.step = ST_END;
}

void fail_lib(host_run &hr, const char *phase, int code) { fail(hr, phase, code, last_error(hr.s)); }

void advance(loop_state &L, host_run &hr);
void finish(loop_state &L, host_run &hr);

void clear_progress(loop_state &L)
{
    if (L.progress_shown) fputs("\r\033[K", stderr);
    L.progress_shown = false;
}

void progress(loop_state &L, bool force)
{
    if (!L.cfg->progress) return;
    uint64_t now = now_ms();
    if (!force && now - L.last_progress < uint64_t(kProgressMs)) return;
    L.last_progress = now;
    double secs = double(now - L.t0) / 1000.0;
    double rate = secs > 0 ? double(L.ended) / secs : 0;
    size_t left = L.hosts->size() - L.ended;
    char eta[32] = "?";
    if (rate > 0) snprintf(eta, sizeof eta, "%.0fs", double(left) / rate);
    fprintf(stderr, "\r\033[K%s: %zu/%zu done, %zu failed, %zu running, %.1f hosts/s, %s left", say_prog, L.ended,
            L.hosts->size(), L.tally->failed, L.live.size(), rate, eta);
    L.progress_shown = true;
}

bool emit(loop_state &L, const fleet_result &r)
{
    if (L.out_failed) return false;
    if (L.stdout_tty) clear_progress(L);   // the line would run into it
    std::string line = fleet_result_line(r);
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fflush(stdout) != 0) {
        L.out_failed = true;
        clear_progress(L);
        say("stdout: %s: stopping", strerror(errno));
        return false;
    }
    L.ended++;
    if (r.err_code != 0)
        L.tally->failed++;
    else if (r.exit_status != 0)
        L.tally->nonzero++;
    else
        L.tally->ok++;
    if (L.cfg->verbose) {
        clear_progress(L);
        if (r.err_code != 0)
            say("line %d %s: %s: %s", r.line, pins_key(r.host, r.port).c_str(), r.phase,
                text_printable(r.err_msg.c_str()).c_str());
        else
            say("line %d %s: exit status %d", r.line, pins_key(r.host, r.port).c_str(), r.exit_status);
    }
    return true;
}

bool open_files(loop_state &L, host_run &hr)
{
    if (L.cfg->out_dirfd < 0) return true;
    sink *k[2] = {&hr.out, &hr.err};
    const char *ext[2] = {".out", ".err"};
    for (int i = 0; i < 2; i++) {
        std::string name = outdir_name(hr.h->line, hr.h->host, ext[i]);
        if (L.cfg->replace_files) outdir_remove(L.cfg->out_dirfd, name);
        k[i]->fd = outdir_create(L.cfg->out_dirfd, name);
        if (k[i]->fd < 0) {
            fail(hr, "connect", KORVIC_ERR_ARG, "out-dir: " + name + ": " + strerror(errno));
            return false;
        }
        k[i]->s.file = name;
    }
    return true;
}

void start(loop_state &L, const fleet_host &h)
{
    std::unique_ptr<host_run> hr(new host_run());
    hr->h = &h;
    hr->r.line = h.line;
    hr->r.host = h.host;
    hr->r.user = h.user;
    hr->r.port = h.port;
    hr->r.phase = "connect";
    hr->t_phase = now_ms();
    if (L.cfg->verbose) clear_progress(L);
    VSAY("line %d %s: starting", h.line, pins_key(h.host, h.port).c_str());
    std::string key = pins_key(h.host, h.port);
    if (const pin_entry *e = pins_find(L.cfg->pins, h.host, h.port))
        hr->pin = e->fp;
    else if (L.accepted.count(key))
        hr->pin = L.accepted[key];
    if (open_files(L, *hr)) {
        hr->s = korvic_session_new();
        if (!hr->s)
            fail(*hr, "connect", KORVIC_ERR_CONN, "session_new: out of memory");
        else if (korvic_s_set_blocking(hr->s, 0) != 0 || korvic_s_set_timeouts(hr->s, 0, L.cfg->timeout_ms, 0) != 0)
            fail_lib(*hr, "connect", KORVIC_ERR_CONN);
        else
            advance(L, *hr);
    }
    if (hr->step == ST_END)
        finish(L, *hr);
    else
        L.live.push_back(std::move(hr));
}

// Records a key first seen in this run (--accept-new): in the pins file, and
// for the hosts of this run that name the same server. False after fail.
bool accept_key(loop_state &L, host_run &hr)
{
    const fleet_host &h = *hr.h;
    std::string key = pins_key(h.host, h.port);
    std::string fp = korvic_s_host_fingerprint(hr.s);
    std::map<std::string, std::string>::iterator it = L.accepted.find(key);
    if (it != L.accepted.end()) {   // another line of this run reached the same server meanwhile
        if (it->second == fp) return true;
        fail(hr, "hostkey", KORVIC_ERR_HOSTKEY,
             "HOSTKEY_CHANGED: accepted " + it->second + " earlier in this run but server presented " + fp);
        return false;
    }
    L.accepted[key] = fp;
    std::string err;
    if (!L.cfg->pins_path.empty() && !pins_add(L.cfg->pins_path, h.host, h.port, fp, &err) && !L.pins_warned) {
        clear_progress(L);
        say("pins file: %s: accepted keys hold for this run only", err.c_str());
        L.pins_warned = true;
    }
    if (L.cfg->verbose) clear_progress(L);
    VSAY("line %d %s: pinned %s", h.line, key.c_str(), fp.c_str());
    return true;
}

void after_connect(loop_state &L, host_run &hr)
{
    uint64_t now = now_ms();
    hr.r.ms_connect = (long long)(now - hr.t_phase);
    hr.r.kex = fleet_kex_of(korvic_s_negotiated(hr.s));
    hr.r.fingerprint = korvic_s_host_fingerprint(hr.s);
    hr.r.phase = "hostkey";
    if (hr.pin.empty()) {
        if (!L.cfg->accept_new) {
            fail(hr, "hostkey", KORVIC_ERR_HOSTKEY, "no pin");
            return;
        }
        if (!accept_key(L, hr)) return;
    }
    hr.r.phase = "auth";
    hr.t_phase = now;
    hr.step = L.cfg->key_text.empty() ? ST_AUTH_PASSWORD : ST_AUTH_KEY;
}

void enter_command(loop_state &L, host_run &hr)
{
    uint64_t now = now_ms();
    hr.r.ms_auth = (long long)(now - hr.t_phase);
    hr.r.phase = "command";
    hr.t_phase = now;
    hr.cmd_deadline = now + uint64_t(L.cfg->timeout_ms);
    hr.step = ST_EXEC_OPEN;
}

void take(const fleet_config &cfg, sink &k, const uint8_t *p, size_t n)
{
    k.s.total += n;
    if (k.held >= cfg.cap) return;
    size_t room = cfg.cap - k.held < n ? size_t(cfg.cap - k.held) : n;
    if (k.fd >= 0) {
        if (k.write_errno == 0 && !write_all(k.fd, p, room)) k.write_errno = errno ? errno : EIO;
    } else {
        std::string &s = k.s.kept;
        if (s.capacity() < s.size() + room) {
            // Doubling, but never past the cap: a flood costs the cap, no more.
            uint64_t want = s.capacity() * 2 > kKeptFirst ? uint64_t(s.capacity()) * 2 : kKeptFirst;
            if (want < s.size() + room) want = s.size() + room;
            if (want > cfg.cap) want = cfg.cap;
            s.reserve(size_t(want));
        }
        s.append(reinterpret_cast<const char *>(p), room);
    }
    k.held += room;
}

void run_command(loop_state &L, host_run &hr)
{
    korvic_session *s = hr.s;
    unsigned ch = unsigned(hr.ch);
    if (!hr.eof_sent) {
        // The command's stdin ends at once. A refusal (the channel closed
        // already: the command was quick) changes nothing for the reads.
        int rc = korvic_s_channel_send_eof(s, ch);
        if (rc != KORVIC_AGAIN) hr.eof_sent = true;
    }
    // Each read may bring in what the other stream waits for (a read with
    // nothing buffered reads the socket), and a read grants the server its
    // window back (RFC 4254 section 5.2) by a message it only queues, which
    // must leave now, or a server that waits for window waits as long as
    // the loop waits for input. So: both streams until neither moves; when
    // bytes were taken, the queue out (which may bring in more), and again.
    // A host that keeps sending is left after a few rounds for the others,
    // and taken up again at once.
    sink *k[2] = {&hr.out, &hr.err};
    hr.again = false;
    for (int round = 0;; round++) {
        bool took = false;
        for (bool moved = true; moved;) {
            moved = false;
            for (int i = 0; i < 2; i++) {
                while (!k[i]->ended) {
                    int n = i == 0 ? korvic_s_channel_read(s, ch, L.buf.data(), int(L.buf.size()), 0)
                                   : korvic_s_channel_read_stderr(s, ch, L.buf.data(), int(L.buf.size()), 0);
                    if (n == KORVIC_AGAIN) break;
                    if (n < 0) {
                        fail_lib(hr, "command", n);
                        return;
                    }
                    moved = true;
                    if (n == 0) {
                        k[i]->ended = true;
                    } else {
                        take(*L.cfg, *k[i], L.buf.data(), size_t(n));
                        took = true;
                    }
                }
            }
        }
        if (!took) break;
        if (hr.eof_sent)
            (void)korvic_s_process(s);   // a failure comes with the next read
        else if (korvic_s_channel_send_eof(s, ch) != KORVIC_AGAIN)
            hr.eof_sent = true;
        if (round + 1 == kReadRounds) {
            hr.again = true;
            break;
        }
    }
    if (hr.out.ended && hr.err.ended) {
        int st = korvic_s_channel_exit_status(s, ch);
        if (st >= 0) {
            hr.r.exit_status = st;
            hr.r.ms_command = (long long)(now_ms() - hr.t_phase);
            hr.r.phase = "done";
            hr.step = ST_END;
            return;
        }
        std::string e = last_error(s);
        if (e != "exit_status: not yet known") {
            fail(hr, "command", st, e);
            return;
        }
    }
    if (now_ms() >= hr.cmd_deadline) fail(hr, "command", KORVIC_ERR_TIMEOUT, "command: timed out");
}

// Moves hr on as far as it goes without waiting.
void advance(loop_state &L, host_run &hr)
{
    const fleet_host &h = *hr.h;
    for (;;) {
        int rc = 0;
        switch (hr.step) {
        case ST_CONNECT:
            rc = korvic_s_connect(hr.s, h.host.c_str(), h.port, hr.pin.empty() ? nullptr : hr.pin.c_str(),
                                  L.cfg->timeout_ms);
            if (rc == KORVIC_AGAIN) return;
            if (rc == KORVIC_ERR_HOSTKEY) {
                hr.r.ms_connect = (long long)(now_ms() - hr.t_phase);
                hr.r.fingerprint = korvic_s_host_fingerprint(hr.s);
                fail_lib(hr, "hostkey", rc);
            } else if (rc != 0) {
                fail_lib(hr, "connect", rc);
            } else {
                after_connect(L, hr);
            }
            break;
        case ST_AUTH_KEY:
            rc = korvic_s_auth_key(hr.s, h.user.c_str(), L.cfg->key_text.c_str(),
                                   L.cfg->passphrase.empty() ? nullptr : L.cfg->passphrase.c_str());
            if (rc == KORVIC_AGAIN) return;
            if (rc == KORVIC_ERR_AUTH && L.cfg->have_password && fleet_offers_password(last_error(hr.s).c_str())) {
                hr.step = ST_AUTH_PASSWORD;
                break;
            }
            if (rc != 0) {
                fail_lib(hr, "auth", rc);
                break;
            }
            enter_command(L, hr);
            break;
        case ST_AUTH_PASSWORD:
            if (!L.cfg->have_password) {
                fail(hr, "auth", KORVIC_ERR_AUTH, "auth: no key and no KORVIC_PASSWORD");
                break;
            }
            rc = korvic_s_auth_password(hr.s, h.user.c_str(), L.cfg->password.c_str());
            if (rc == KORVIC_AGAIN) return;
            if (rc != 0) {
                fail_lib(hr, "auth", rc);
                break;
            }
            enter_command(L, hr);
            break;
        case ST_EXEC_OPEN:
            rc = korvic_s_exec_open(hr.s, L.cfg->command.c_str());
            if (rc == KORVIC_AGAIN) return;
            if (rc < 0) {
                fail_lib(hr, "command", rc);
                break;
            }
            hr.ch = rc;
            hr.step = ST_RUN;
            break;
        case ST_RUN:
            run_command(L, hr);
            return;
        case ST_END:
            return;
        }
    }
}

void finish(loop_state &L, host_run &hr)
{
    if (hr.s) {
        if (hr.ch >= 0) korvic_s_channel_close(hr.s, unsigned(hr.ch));
        korvic_session_free(hr.s);
        hr.s = nullptr;
    }
    sink *k[2] = {&hr.out, &hr.err};
    for (int i = 0; i < 2; i++) {
        k[i]->s.truncated = k[i]->s.total > L.cfg->cap;
        if (k[i]->fd >= 0) {
            if (close(k[i]->fd) != 0 && k[i]->write_errno == 0) k[i]->write_errno = errno;
            k[i]->fd = -1;
        }
        if (k[i]->write_errno != 0 && hr.r.err_code == 0) {
            hr.r.err_code = KORVIC_ERR_ARG;
            hr.r.err_msg = "out-dir: " + k[i]->s.file + ": " + strerror(k[i]->write_errno);
        }
    }
    hr.r.out = std::move(hr.out.s);
    hr.r.err = std::move(hr.err.s);
    emit(L, hr.r);
}

// Ends every host under way and every host not yet started with the error
// code and msg (the run's deadline, a signal).
void end_all(loop_state &L, int code, const char *msg)
{
    for (std::unique_ptr<host_run> &hr : L.live) {
        fail(*hr, hr->r.phase, code, msg);
        finish(L, *hr);
    }
    L.live.clear();
    for (; L.next < L.hosts->size() && !L.out_failed; L.next++) {
        const fleet_host &h = (*L.hosts)[L.next];
        fleet_result r;
        r.line = h.line;
        r.host = h.host;
        r.user = h.user;
        r.port = h.port;
        r.phase = "connect";
        r.err_code = code;
        r.err_msg = msg;
        emit(L, r);
    }
}

int run_loop(loop_state &L)
{
    L.t0 = now_ms();
    uint64_t run_deadline = L.cfg->deadline_ms > 0 ? L.t0 + uint64_t(L.cfg->deadline_ms) : 0;
    std::vector<pollfd> pfd;
    std::vector<size_t> who;
    while ((L.next < L.hosts->size() || !L.live.empty()) && !L.out_failed) {
        uint64_t now = now_ms();
        if (g_stop_signal) {
            end_all(L, KORVIC_ERR_CONN, "interrupted");
            break;
        }
        if (run_deadline && now >= run_deadline) {
            end_all(L, KORVIC_ERR_TIMEOUT, "deadline");
            break;
        }
        while (L.live.size() < size_t(L.cfg->parallel) && L.next < L.hosts->size() && !L.out_failed)
            start(L, (*L.hosts)[L.next++]);
        progress(L, false);

        // One poll over every live session's descriptor, for the nearest of
        // their deadlines, the run's and the progress line's.
        pfd.clear();
        who.clear();
        int wait_ms = -1;
        if (run_deadline) wait_ms = ms_until(run_deadline);
        if (L.cfg->progress && (wait_ms < 0 || wait_ms > kProgressMs)) wait_ms = kProgressMs;
        pfd.push_back({g_wake[0], POLLIN, 0});
        for (size_t i = 0; i < L.live.size(); i++) {
            host_run &hr = *L.live[i];
            int t = korvic_s_timeout(hr.s);
            if (hr.step == ST_RUN) {
                int own = hr.again ? 0 : ms_until(hr.cmd_deadline);
                if (t < 0 || own < t) t = own;
            }
            if (t >= 0 && (wait_ms < 0 || t < wait_ms)) wait_ms = t;
            if (korvic_s_events(hr.s) & KORVIC_WANT_READ) {
                pfd.push_back({korvic_s_fd(hr.s), POLLIN, 0});
                who.push_back(i);
            }
        }
        if (L.live.empty() && L.next < L.hosts->size()) continue;   // the next ones start at once
        int pr = poll(pfd.data(), nfds_t(pfd.size()), wait_ms);
        if (pr < 0 && errno != EINTR) {
            say("poll: %s", strerror(errno));
            end_all(L, KORVIC_ERR_CONN, "poll failed");
            break;
        }
        if (pfd[0].revents & POLLIN) {
            char drain[64];
            while (read(g_wake[0], drain, sizeof drain) > 0) {
            }
        }

        // Each session with input, or whose time came, moves on.
        std::vector<bool> ready(L.live.size(), false);
        for (size_t k = 1; k < pfd.size(); k++)
            if (pfd[k].revents) ready[who[k - 1]] = true;
        uint64_t after = now_ms();
        for (size_t i = 0; i < L.live.size(); i++) {
            host_run &hr = *L.live[i];
            bool due = ready[i] || korvic_s_timeout(hr.s) == 0 ||
                       (hr.step == ST_RUN && (hr.again || after >= hr.cmd_deadline));
            if (!due) continue;
            // While a call is under way its repeat moves the connection on
            // itself; korvic_s_process runs only between calls, where the
            // reads take what it brought in.
            int prc = hr.step == ST_RUN && hr.eof_sent ? korvic_s_process(hr.s) : 0;
            advance(L, hr);
            if (hr.step != ST_END && prc != 0 && prc != KORVIC_AGAIN && !korvic_s_is_connected(hr.s))
                fail_lib(hr, hr.r.phase, prc);   // the connection ended and the call under way did not say so
        }
        for (size_t i = 0; i < L.live.size();) {
            if (L.live[i]->step != ST_END) {
                i++;
                continue;
            }
            finish(L, *L.live[i]);
            L.live[i] = std::move(L.live.back());
            L.live.pop_back();
        }
    }
    progress(L, true);
    clear_progress(L);
    return L.out_failed ? -1 : 0;
}

}   // namespace

bool fleet_offers_password(const char *err)
{
    static const char *const kLists[] = {"auth_key: server refused key (", "auth_key: server refused signed request (",
                                         "auth refused (server offers: ", "auth failed (server offers: "};
    if (!err) return false;
    for (const char *lead : kLists) {
        size_t n = strlen(lead);
        if (strncmp(err, lead, n) != 0) continue;
        const char *list = err + n;
        std::string methods(list, strcspn(list, ")"));
        std::string padded = "," + methods + ",";
        return padded.find(",password,") != std::string::npos ||
               padded.find(",keyboard-interactive,") != std::string::npos;
    }
    return false;
}

std::string fleet_kex_of(const char *negotiated)
{
    if (!negotiated || strncmp(negotiated, "kex=", 4) != 0) return "";
    const char *p = negotiated + 4;
    return std::string(p, strcspn(p, ","));
}

int fleet_run(fleet_config &cfg, const std::vector<fleet_host> &hosts, fleet_tally *t)
{
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        say("pipe: %s", strerror(errno));
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    struct sigaction old[3];
    const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; i++) sigaction(sigs[i], &sa, &old[i]);
    int rc;
    {
        loop_state L;
        L.cfg = &cfg;
        L.hosts = &hosts;
        L.tally = t;
        L.stdout_tty = isatty(STDOUT_FILENO) != 0;
        rc = run_loop(L);
    }
    for (int i = 0; i < 3; i++) sigaction(sigs[i], &old[i], nullptr);
    close(g_wake[0]);
    close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
    return rc;
}
