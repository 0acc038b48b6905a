// korvic-exec: a small ssh-like client on the public API only.
//
// Connects, checks the host key (--pin, else the pins file, else a question
// on the terminal), authenticates (key, then password), then runs a command
// with its stdin, stdout and stderr streamed, an interactive shell on a pty,
// a subsystem (-s) or a TCP connection through the server (-W), and exits
// with the remote status. Everything of the client's own goes to stderr;
// stdout carries only what the server sends.
//
// One thread drives the connection: it polls stdin (and a self-pipe that
// SIGWINCH writes to) for a short slice, then reads the channel's stdout and
// stderr with short timeouts.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "korvic.h"
#include "pins.h"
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
constexpr int kExitFail = 255;
constexpr size_t kSecretCap = 258;       // 256 bytes and the NUL fit; one more is "too long"
constexpr int kPromptTries = 3;
constexpr size_t kKeyFileMax = 256 * 1024;
constexpr size_t kCommandMax = 4096;     // korvic_exec_open
constexpr size_t kMarkerScanMax = 64 * 1024;

static const char kUsage[] =
    "usage: korvic-exec [options] USER@HOST [--] COMMAND [ARG...]\n"
    "       korvic-exec [options] USER@HOST               (interactive shell)\n"
    "       korvic-exec [options] -s SUBSYSTEM USER@HOST\n"
    "       korvic-exec [options] -W HOST:PORT USER@HOST\n"
    "       korvic-exec --info | --version | --help\n"
    "\n"
    "  -p PORT          server port (22)\n"
    "  -i KEYFILE       OpenSSH private key (Ed25519 or RSA); tried first, then a password\n"
    "  --pin SHA256:..  expected host key fingerprint, for this run only (never saved)\n"
    "  --timeout MS     connect and I/O timeout (default 30000)\n"
    "  -n               read nothing from stdin (the command sees its end at once)\n"
    "  -t               force a pty for a command; -T never a pty\n"
    "  -s SUBSYSTEM     stream stdin to the subsystem and its output to stdout\n"
    "  -W HOST:PORT     connect stdin and stdout to HOST:PORT as the server reaches it\n"
    "                   (for another client's proxy command)\n"
    "  -v               show the negotiated algorithms, the host fingerprint and each step\n"
    "\n"
    "The command is sent as an argument vector, each argument quoted for a POSIX shell:\n"
    "use `sh -c '...'` for pipes and globbing. Its stdout and stderr are streamed as they\n"
    "arrive, with no size limit; stdin is forwarded and its end sent as EOF. Without a\n"
    "command, and with stdin on a terminal, a shell runs on a pty: the terminal is put in\n"
    "raw mode (restored on exit) and its size follows the window. With -t a command runs\n"
    "through the login shell on a pty (its start-up output is skipped). Secrets come only\n"
    "from KORVIC_PASSPHRASE, KORVIC_PASSWORD or a prompt on the terminal.\n"
    "\n"
    "Host keys: --pin wins; else $XDG_CONFIG_HOME/korvic/pins (or ~/.config/korvic/pins),\n"
    "one 'HOST:PORT SHA256:...' line per server ('[HOST]:PORT' for IPv6). An unknown key is\n"
    "offered for trust on a terminal and refused without one.\n"
    "\n"
    "Exit status: the remote command's status (128 + N for a command ended by signal N);\n"
    "with -s and -W 0 once the channel closed; 255 a failure of the client, the library\n"
    "or the connection, with its message on stderr.\n";

struct options {
    int port = 22;
    std::string keyfile;
    std::string pin;
    bool have_pin = false;
    int timeout_ms = 0;
    std::string subsystem;
    std::string fwd_host;    // -W
    int fwd_port = 0;
    bool no_stdin = false;   // -n
    int pty = 0;             // -t 1, -T -1, else 0: a pty for a shell on a terminal
    bool verbose = false;
    std::string user;
    std::string host;
    std::vector<std::string> command;
};

static bool g_verbose = false;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("korvic-exec: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

#define VSAY(...)                            \
    do {                                     \
        if (g_verbose) say(__VA_ARGS__);     \
    } while (0)

// Library failure: the call's own message, then 255. Server-supplied text in
// it (method lists, disconnect reasons, refusals) is shown as printable ASCII
// only, here and wherever a library message is printed.
// When the server ended the connection, its own words follow on a line of
// their own.
static bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

static int lib_fail(const char *what)
{
    std::string e = korvic_last_error();
    if (!e.empty())
        say("%s", text_printable(e.c_str()).c_str());
    else
        say("%s failed", what);
    std::string said = text_printable(korvic_server_message());
    if (ends_with(e, ": server disconnected") && !said.empty()) say("the server said: %s", said.c_str());
    return kExitFail;
}

// One line of advice after a key file's message, where one helps.
static void key_advice(const char *err, bool pem, const std::string &path)
{
    if (strstr(err, "check ints differ"))
        say("the passphrase is wrong, or the key file '%s' is damaged", path.c_str());
    else if (pem)
        say("the key is in PEM format: 'ssh-keygen -p -f %s' rewrites it in the OpenSSH format", path.c_str());
    else if (strstr(err, "key type is not") || strstr(err, "unsupported"))
        say("korvic reads Ed25519 and RSA keys only ('ssh-keygen -t ed25519' makes one)");
}

// After a failed authentication: when the server ended the connection, say
// so, with its reason when the message carries one.
static void auth_ended_advice(void)
{
    if (korvic_is_connected()) return;
    std::string e = text_printable(korvic_last_error());
    size_t colon = e.find(": ");
    // The library's own words for a DISCONNECT add nothing: the server's
    // own words, when it gave any, were printed with the message.
    bool has_reason = colon != std::string::npos && e.compare(0, 12, "auth failed ") != 0 &&
                      e.compare(colon + 2, std::string::npos, "server disconnected") != 0;
    if (has_reason)
        say("the server ended the connection during authentication: %s", e.substr(colon + 2).c_str());
    else
        say("the server ended the connection during authentication");
}

static bool parse_int(const char *s, long lo, long hi, int *out)
{
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

static std::string login_name()
{
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name) return pw->pw_name;
    const char *u = getenv("USER");
    return u ? u : "";
}

// 0 parsed; 1 help shown; -1 error already reported.
static int parse_args(int argc, char **argv, options *o)
{
    int i = 1;
    std::string dest;
    for (; i < argc; i++) {
        std::string a = argv[i];
        std::string val;
        bool has_val = false;
        if (a == "--") {
            i++;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;  // the destination
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 1;
        }
        if (a == "--version") {
            printf("korvic-exec %s\n", korvic_version_string());
            return 1;
        }
        if (a == "-v" || a == "-n" || a == "-t" || a == "-T") {
            if (a == "-v") o->verbose = true;
            if (a == "-n") o->no_stdin = true;
            if (a == "-t") o->pty = 1;
            if (a == "-T") o->pty = -1;
            continue;
        }
        if (a == "--cap" || a.compare(0, 6, "--cap=") == 0) {
            say("--cap: removed: output is streamed with no size limit");
            return -1;
        }
        // Options with a value: "-p 22", "-p22", "--pin X", "--pin=X".
        std::string name = a;
        if (a.compare(0, 2, "--") == 0) {
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                val = a.substr(eq + 1);
                has_val = true;
            }
        } else if (a.size() > 2) {
            name = a.substr(0, 2);
            val = a.substr(2);
            has_val = true;
        }
        static const char *const kValued[] = {"-p", "-i", "-s", "-W", "--pin", "--timeout"};
        bool known = false;
        for (const char *k : kValued) known = known || name == k;
        if (!known) {
            say("unknown option %s (try --help)", a.c_str());
            return -1;
        }
        if (!has_val) {
            if (i + 1 >= argc) {
                say("option %s needs a value", name.c_str());
                return -1;
            }
            val = argv[++i];
        }
        if (name == "-p") {
            if (!parse_int(val.c_str(), 1, 65535, &o->port)) {
                say("-p: port must be a number from 1 to 65535 (got '%s')", val.c_str());
                return -1;
            }
        } else if (name == "-i") {
            o->keyfile = val;
        } else if (name == "-s") {
            if (val.empty()) {
                say("-s: empty subsystem name");
                return -1;
            }
            o->subsystem = val;
        } else if (name == "--pin") {
            if (!pins_fp_valid(val)) {
                say("--pin: expected SHA256: and 43 base64 characters, as ssh-keygen -l prints (got '%.60s')",
                    val.c_str());
                return -1;
            }
            o->pin = val;
            o->have_pin = true;
        } else if (name == "--timeout") {
            if (!parse_int(val.c_str(), 1, 2147483647L, &o->timeout_ms)) {
                say("--timeout: milliseconds from 1 to 2147483647 (got '%s')", val.c_str());
                return -1;
            }
        } else if (name == "-W") {
            size_t colon = val.rfind(':');
            std::string h = colon == std::string::npos ? "" : val.substr(0, colon);
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            if (h.empty() || h.size() > 255 ||
                !parse_int(colon == std::string::npos ? "" : val.c_str() + colon + 1, 1, 65535, &o->fwd_port)) {
                say("-W: expected HOST:PORT with a port from 1 to 65535 (got '%s')", val.c_str());
                return -1;
            }
            o->fwd_host = h;
        }
    }
    if (i >= argc) {
        say("missing USER@HOST (try --help)");
        return -1;
    }
    dest = argv[i++];
    if (i < argc && strcmp(argv[i], "--") == 0) i++;
    for (; i < argc; i++) o->command.push_back(argv[i]);

    size_t at = dest.rfind('@');
    if (at == std::string::npos) {
        o->user = login_name();
        o->host = dest;
    } else {
        o->user = dest.substr(0, at);
        o->host = dest.substr(at + 1);
    }
    if (o->host.size() >= 2 && o->host.front() == '[' && o->host.back() == ']')
        o->host = o->host.substr(1, o->host.size() - 2);
    if (o->user.empty()) {
        say("empty user name in '%s'", dest.c_str());
        return -1;
    }
    if (o->host.empty()) {
        say("empty host in '%s'", dest.c_str());
        return -1;
    }
    if (!o->subsystem.empty() && !o->fwd_host.empty()) {
        say("-s and -W each take the whole session: give one of them");
        return -1;
    }
    if ((!o->subsystem.empty() || !o->fwd_host.empty()) && !o->command.empty()) {
        say("%s streams stdin and stdout: give no command with it", o->subsystem.empty() ? "-W" : "-s");
        return -1;
    }
    g_verbose = o->verbose;
    return 0;
}

static int show_info(void)
{
    int ma = 0, mi = 0, pa = 0;
    korvic_version(&ma, &mi, &pa);
    printf("korvic %s (%d.%d.%d)\n", korvic_version_string(), ma, mi, pa);
    printf("read_only=%d connected=%d\n", korvic_read_only(), korvic_is_connected());
    int st = korvic_selftest();
    printf("selftest=%d (%s)\n", st, st == 0 ? "ok" : korvic_last_error());
    return 0;  // a report: the self-test result is in the text
}

// Reads the key file into *text; the caller wipes it.
static bool read_key_file(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("cannot read key file '%s': %s", path.c_str(), strerror(errno));
        return false;
    }
    char buf[4096];
    // Room for the largest file taken, so the text never moves: a grown
    // string would free its old copy of the key unwiped.
    text->reserve(kKeyFileMax + sizeof buf);
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            say("cannot read key file '%s': %s", path.c_str(), strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        text->append(buf, (size_t)n);
        if (text->size() > kKeyFileMax) {
            say("key file '%s' is larger than 256 KiB: not an OpenSSH private key", path.c_str());
            ok = false;
            break;
        }
    }
    secret_wipe(buf, sizeof buf);
    close(fd);
    if (ok && text->empty()) {
        say("key file '%s' is empty", path.c_str());
        ok = false;
    }
    return ok;
}

static void wipe_string(std::string *s)
{
    if (!s->empty()) secret_wipe(&(*s)[0], s->size());
    s->clear();
}

// A secret from the environment variable, else from a prompt. *asked tells
// which. False when neither is available or the input is too long.
static bool get_secret(const char *env, const char *prompt, char *buf, size_t cap, bool *asked)
{
    *asked = false;
    const char *v = getenv(env);
    if (v) {
        size_t n = strlen(v);
        if (n + 1 >= cap) {
            say("%s is longer than %zu bytes", env, cap - 2);
            return false;
        }
        memcpy(buf, v, n + 1);
        return true;
    }
    if (!term_interactive()) return false;
    *asked = true;
    // term_read_secret keeps at most its cap - 1 bytes: the same cap - 2 as above.
    if (!term_read_secret(prompt, buf, cap - 1)) {
        say("no input (or longer than %zu bytes)", cap - 2);
        return false;
    }
    return true;
}

static bool password_available()
{
    return getenv("KORVIC_PASSWORD") != nullptr || term_interactive();
}

// "auth_key: server refused key (publickey,password)" -> offers password?
// When the list is unknown (the signed request was refused), assume it might.
static bool offers_password(const char *err)
{
    static const char kRefused[] = "auth_key: server refused key (";
    static const char kRefusedSigned[] = "auth_key: server refused signed request (";
    const char *list = nullptr;
    if (err && strncmp(err, kRefused, sizeof kRefused - 1) == 0) list = err + sizeof kRefused - 1;
    if (err && strncmp(err, kRefusedSigned, sizeof kRefusedSigned - 1) == 0) list = err + sizeof kRefusedSigned - 1;
    if (!list) return true;
    std::string methods(list, strcspn(list, ")"));
    std::string padded = "," + methods + ",";
    return padded.find(",password,") != std::string::npos ||
           padded.find(",keyboard-interactive,") != std::string::npos;
}

static int auth_with_password(const options &o)
{
    char pw[kSecretCap];
    std::string prompt = o.user + "@" + o.host + "'s password: ";
    int rc = KORVIC_ERR_AUTH;
    for (int attempt = 0; attempt < kPromptTries; attempt++) {
        bool asked = false;
        if (!get_secret("KORVIC_PASSWORD", prompt.c_str(), pw, sizeof pw, &asked)) {
            if (!asked && attempt == 0)
                say("no password: set KORVIC_PASSWORD or run on a terminal");
            secret_wipe(pw, sizeof pw);
            return kExitFail;
        }
        rc = korvic_auth_password(o.user.c_str(), pw);
        secret_wipe(pw, sizeof pw);
        if (rc == 0) {
            VSAY("authenticated %s with a password", o.user.c_str());
            return 0;
        }
        if (rc != KORVIC_ERR_AUTH || !asked || !korvic_is_connected()) break;
        say("%s", text_printable(korvic_last_error()).c_str());
    }
    int code = lib_fail("auth_password");
    auth_ended_advice();
    return code;
}

// Key first (without a passphrase, then with one only when the key says it is
// encrypted), then a password when the server offers one. 0 or an exit status.
static int authenticate(const options &o, std::string *key_text)
{
    if (o.keyfile.empty()) return auth_with_password(o);

    bool pem = key_text->find("-----BEGIN ") != std::string::npos &&
               key_text->find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos;
    int rc = korvic_auth_key(o.user.c_str(), key_text->c_str(), nullptr);
    if (rc == KORVIC_ERR_KEY && strstr(korvic_last_error(), "key is encrypted: passphrase required")) {
        char pp[kSecretCap];
        std::string prompt = "Enter passphrase for key '" + o.keyfile + "': ";
        for (int attempt = 0; attempt < kPromptTries; attempt++) {
            bool asked = false;
            if (!get_secret("KORVIC_PASSPHRASE", prompt.c_str(), pp, sizeof pp, &asked)) {
                if (!asked && attempt == 0)
                    say("key '%s' is encrypted: set KORVIC_PASSPHRASE or run on a terminal", o.keyfile.c_str());
                secret_wipe(pp, sizeof pp);
                wipe_string(key_text);
                return kExitFail;
            }
            rc = korvic_auth_key(o.user.c_str(), key_text->c_str(), pp);
            secret_wipe(pp, sizeof pp);
            if (rc != KORVIC_ERR_KEY || !asked) break;
            say("%s", text_printable(korvic_last_error()).c_str());  // wrong passphrase: ask again
        }
    }
    wipe_string(key_text);
    if (rc == 0) {
        VSAY("authenticated %s with key %s", o.user.c_str(), o.keyfile.c_str());
        return 0;
    }
    if (rc == KORVIC_ERR_AUTH && offers_password(korvic_last_error()) && password_available()) {
        VSAY("%s; trying a password", text_printable(korvic_last_error()).c_str());
        return auth_with_password(o);
    }
    std::string err = korvic_last_error();
    int code = lib_fail("auth_key");
    if (rc == KORVIC_ERR_KEY)
        key_advice(err.c_str(), pem, o.keyfile);
    else
        auth_ended_advice();
    return code;
}

// Host key step after a connection without a pin: trust on a terminal, or refuse.
static int first_contact(const options &o, const std::string &path)
{
    std::string fp = korvic_host_fingerprint();
    std::string key = pins_key(o.host, o.port);
    if (!term_interactive()) {
        korvic_disconnect();
        say("host key of %s is not pinned; its fingerprint is %s", key.c_str(), fp.c_str());
        say("refusing without a terminal: pass --pin %s, or add the line '%s %s' to %s", fp.c_str(),
            key.c_str(), fp.c_str(), path.empty() ? "the pins file" : path.c_str());
        return kExitFail;
    }
    fprintf(stderr,
            "The host key of %s is not known.\n"
            "Its fingerprint is %s.\n",
            key.c_str(), fp.c_str());
    std::string answer;
    std::string q = "Trust it and save it to " + (path.empty() ? std::string("(no pins file)") : path) +
                    "? (yes/no) ";
    for (;;) {
        if (!term_read_line(q.c_str(), &answer)) answer = "no";
        if (answer == "yes" || answer == "no") break;
        q = "Please type 'yes' or 'no': ";
    }
    if (answer != "yes") {
        korvic_disconnect();
        say("host key of %s not trusted", key.c_str());
        return kExitFail;
    }
    std::string err;
    if (path.empty())
        say("no home folder: host key trusted for this run only");
    else if (!pins_add(path, o.host, o.port, fp, &err))
        say("could not save the pin (%s): host key trusted for this run only", err.c_str());
    else
        fprintf(stderr, "Saved %s %s to %s.\n", key.c_str(), fp.c_str(), path.c_str());
    return 0;
}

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

// The command line korvic_exec_open runs: each argument quoted for a POSIX
// shell, joined by spaces. False (after saying why) when it does not fit.
static bool build_command(const options &o, std::string *cmd)
{
    cmd->clear();
    for (size_t k = 0; k < o.command.size(); k++) {
        std::vector<char> q(o.command[k].size() * 4 + 4);   // each quote as 4 bytes, 2 quotes, 2 spare
        if (korvic_exec_argv_quote(o.command[k].c_str(), q.data(), (int)q.size()) != 0) {
            say("argument %zu cannot be quoted", k);
            return false;
        }
        if (k) *cmd += ' ';
        *cmd += q.data();
        if (cmd->size() > kCommandMax) {
            say("command too long once quoted (at most %zu bytes)", kCommandMax);
            return false;
        }
    }
    return true;
}

// SIGWINCH writes a byte to this pipe; the loop sends the new size.
static int g_winch[2] = {-1, -1};

static void on_winch(int)
{
    int saved = errno;
    char b = 0;
    if (write(g_winch[1], &b, 1) < 0) {
        // the pipe is full: a size change is pending already
    }
    errno = saved;
}

static bool watch_window(void)
{
    if (pipe2(g_winch, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_winch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGWINCH, &sa, nullptr) == 0;
}

// How the loop drives one channel.
struct session {
    int ch = -1;
    bool stream = false;       // a stream slot: stderr apart
    bool winch = false;        // send window changes
    std::string skip_to;       // output before this marker (and the marker) is dropped
};

// Output to stdout, dropping what comes before the marker while one is set.
static bool put_output(session &s, std::string *held, const uint8_t *p, size_t n)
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

static int pump_loop(session &s, bool read_stdin, stdin_writer &wr);

// A read failed (the connection ended): what the channel holds still goes to
// stdout and stderr, then the read's message and 255.
static int fail_after_output(session &s, std::string *held, std::vector<uint8_t> &buf)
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

// stdin to the channel, the channel's stdout and stderr to ours, until the
// server ended both. 0, or an exit status after a message.
static int pump_channel(session &s, bool read_stdin)
{
    stdin_writer wr;
    int code = pump_loop(s, read_stdin, wr);
    if (wr.running) {
        // After a failure nobody waits for the write: closing the channel
        // ends it within a slice. After the stream's end it ends with the
        // server's CLOSE (or at the I/O timeout).
        if (code != 0) korvic_channel_close((unsigned)s.ch);
        pthread_join(wr.thread, nullptr);
    }
    return code;
}

static int pump_loop(session &s, bool read_stdin, stdin_writer &wr)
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
            fds[nf++] = {g_winch[0], POLLIN, 0};
        }
        int pr = poll(fds, (nfds_t)nf, busy || in_i < 0 ? 0 : kSliceMs);
        if (pr < 0 && errno != EINTR) {
            say("poll: %s", strerror(errno));
            return kExitFail;
        }
        busy = false;
        if (pr > 0 && w_i >= 0 && fds[w_i].revents) {
            char drop[64];
            while (read(g_winch[0], drop, sizeof drop) > 0) {
            }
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

// The remote exit status once the output ended: waits for it while the
// channel is open (reads after EOF pump the connection).
static int remote_status(const session &s)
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

static int run_session(const options &o)
{
    bool tty_in = isatty(STDIN_FILENO) != 0;
    bool want_pty = o.pty > 0 || (o.pty == 0 && o.command.empty() && tty_in);
    session s;
    s.stream = true;
    std::string cmd;
    if (!o.command.empty() && !build_command(o, &cmd)) return kExitFail;
    if (want_pty) {
        const char *term = getenv("TERM");
        if (!term || !term[0] || strlen(term) > 63) term = "vt100";
        int cols, rows;
        term_size(STDIN_FILENO, &cols, &rows);
        s.ch = korvic_shell_open(term, cols, rows);
        if (s.ch < 0) return lib_fail("shell_open");
        VSAY("shell on a pty (%s, %dx%d) on channel %d", term, cols, rows, s.ch);
        s.winch = tty_in && watch_window();
        if (!cmd.empty()) {
            // The stream calls have no pty for "exec": the command runs through
            // the shell on the pty, after a marker that the shell prints (its
            // typed form, in octal escapes, differs), so the echo of this line
            // and any start-up output are skipped.
            std::string line = "printf '\\053\\153\\157\\162\\166\\151\\143\\053\\n'; exec " + cmd + "\n";
            s.skip_to = "+korvic+\r\n";
            if (korvic_channel_write((unsigned)s.ch, (const uint8_t *)line.data(), (int)line.size()) !=
                (int)line.size())
                return lib_fail("channel_write");
        }
    } else if (cmd.empty()) {
        s.ch = korvic_shell_open(nullptr, 0, 0);
        if (s.ch < 0) return lib_fail("shell_open");
        VSAY("shell without a pty on channel %d", s.ch);
    } else {
        s.ch = korvic_exec_open(cmd.c_str());
        if (s.ch < 0) return lib_fail("exec_open");
        VSAY("command on channel %d", s.ch);
    }
    bool raw = want_pty && tty_in && term_raw_enter(STDIN_FILENO);
    int code = pump_channel(s, !o.no_stdin);
    if (raw) term_raw_leave();
    if (code == 0) code = remote_status(s);
    if (code != kExitFail) VSAY("exit status %d", code);
    korvic_channel_close((unsigned)s.ch);
    return code;
}

// -s and -W: stdin and stdout through one channel; 0 once it closed.
static int run_pipe(const options &o)
{
    session s;
    if (!o.subsystem.empty()) {
        s.ch = korvic_subsystem_open(o.subsystem.c_str());
        if (s.ch < 0) return lib_fail("subsystem_open");
        VSAY("subsystem %s on channel %d", o.subsystem.c_str(), s.ch);
    } else {
        s.ch = korvic_tcpip_open(o.fwd_host.c_str(), o.fwd_port);
        if (s.ch < 0) return lib_fail("tcpip_open");
        s.stream = true;
        VSAY("connection to %s:%d on channel %d", o.fwd_host.c_str(), o.fwd_port, s.ch);
    }
    int code = pump_channel(s, !o.no_stdin);
    korvic_channel_close((unsigned)s.ch);
    return code;
}

static int run(const options &o)
{
    std::string key_text;
    if (!o.keyfile.empty() && !read_key_file(o.keyfile, &key_text)) {
        wipe_string(&key_text);
        return kExitFail;
    }
    if (o.keyfile.empty() && !password_available()) {
        say("no way to authenticate: give -i KEYFILE, set KORVIC_PASSWORD, or run on a terminal");
        return kExitFail;
    }
    if (o.timeout_ms > 0) korvic_set_timeouts(o.timeout_ms, o.timeout_ms, 0);

    // Host key: --pin, else the pins file, else first contact.
    std::string pin, pin_from, path;
    if (o.have_pin) {
        pin = o.pin;
        pin_from = "--pin";
    } else {
        path = pins_path();
        std::vector<pin_entry> pins;
        std::string err;
        if (!path.empty() && !pins_load(path, &pins, &err)) {
            say("pins file: %s", err.c_str());
            say("fix or remove that line; no connection is made while the file is unreadable");
            wipe_string(&key_text);
            return kExitFail;
        }
        if (const pin_entry *e = pins_find(pins, o.host, o.port)) {
            pin = e->fp;
            pin_from = path + ":" + std::to_string(e->line);
        }
    }

    VSAY("connecting to %s", pins_key(o.host, o.port).c_str());
    int rc = korvic_connect(o.host.c_str(), o.port, pin.empty() ? nullptr : pin.c_str(), o.timeout_ms);
    if (rc != 0) {
        int code = lib_fail("connect");
        if (rc == KORVIC_ERR_HOSTKEY && o.have_pin)
            say("the server's host key does not match the pin given with --pin");
        else if (rc == KORVIC_ERR_HOSTKEY)
            say("the host key stored for this server in %s changed: remove that line only if you know why",
                pin_from.c_str());
        wipe_string(&key_text);
        return code;
    }
    VSAY("negotiated %s", text_printable(korvic_negotiated()).c_str());
    VSAY("host key %s%s%s", text_printable(korvic_host_fingerprint()).c_str(), pin.empty() ? " (not pinned)" : " matches ",
         pin_from.c_str());
    if (pin.empty()) {
        int fc = first_contact(o, path);
        if (fc != 0) {
            wipe_string(&key_text);
            return fc;
        }
    }

    int code = authenticate(o, &key_text);
    wipe_string(&key_text);
    if (code == 0) code = o.subsystem.empty() && o.fwd_host.empty() ? run_session(o) : run_pipe(o);
    korvic_disconnect();
    return code;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--info") == 0) return show_info();
    // A closed stdout is seen as EPIPE from write(2), so that the terminal is
    // restored and the connection ended before the exit.
    signal(SIGPIPE, SIG_IGN);
    options o;
    int p = parse_args(argc, argv, &o);
    if (p != 0) return p > 0 ? 0 : kExitFail;
    return run(o);
}
