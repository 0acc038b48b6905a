// The terminal of the korvic tools: prompts, raw mode, the window size.
#include "term.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

void secret_wipe(void *p, size_t n)
{
    explicit_bzero(p, n);
}

bool term_interactive(void)
{
    if (!isatty(STDIN_FILENO) && !isatty(STDERR_FILENO)) return false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

static void put_stderr(const char *s)
{
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

// State for restoring echo from a signal handler.
static int s_tty_fd = -1;
static struct termios s_saved;
static volatile sig_atomic_t s_echo_off = 0;

static void restore_and_reraise(int sig)
{
    if (s_echo_off) tcsetattr(s_tty_fd, TCSAFLUSH, &s_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Installs handler for each of kSignals, keeping the dispositions it replaces
// in old, and puts those back.
static void catch_signals(void (*handler)(int), struct sigaction old[4])
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; i++) sigaction(kSignals[i], &sa, &old[i]);
}

static void restore_signals(const struct sigaction old[4])
{
    for (int i = 0; i < 4; i++) sigaction(kSignals[i], &old[i], nullptr);
}

// Reads one line from fd into buf; 1 done, 0 end of input or too long, -1 error.
static int read_line_fd(int fd, char *buf, size_t cap)
{
    size_t len = 0;
    bool overflow = false;
    for (;;) {
        char ch;
        ssize_t n = read(fd, &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            if (len == 0 && !overflow) return 0;
            break;
        }
        if (ch == '\n' || ch == '\r') break;
        if (len + 1 < cap)
            buf[len++] = ch;
        else
            overflow = true;
        ch = 0;
    }
    buf[len] = '\0';
    return overflow ? 0 : 1;
}

bool term_read_secret(const char *prompt, char *buf, size_t cap)
{
    if (cap == 0) return false;
    buf[0] = '\0';
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct sigaction old[4];
    struct termios t;
    bool have_tio = tcgetattr(fd, &s_saved) == 0;
    if (have_tio) {
        s_tty_fd = fd;
        catch_signals(restore_and_reraise, old);
        t = s_saved;
        t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        t.c_lflag |= ICANON;
        s_echo_off = tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
    put_stderr(prompt);
    int r = read_line_fd(fd, buf, cap);
    if (have_tio) {
        if (s_echo_off) tcsetattr(fd, TCSAFLUSH, &s_saved);
        s_echo_off = 0;
        restore_signals(old);
        s_tty_fd = -1;
    }
    put_stderr("\n");  // the user's Enter was not echoed
    close(fd);
    if (r != 1) {
        secret_wipe(buf, cap);
        buf[0] = '\0';
        return false;
    }
    return true;
}

bool term_read_line(const char *prompt, std::string *answer)
{
    char buf[1024];
    answer->clear();
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    put_stderr(prompt);
    int r = read_line_fd(fd, buf, sizeof buf);
    close(fd);
    if (r != 1) return false;
    *answer = buf;
    return true;
}

// State for restoring raw mode, also from a signal handler and at exit.
static int s_raw_fd = -1;
static struct termios s_raw_saved;
static volatile sig_atomic_t s_raw_on = 0;
static struct sigaction s_raw_old[4];

void term_raw_leave(void)
{
    if (!s_raw_on) return;
    s_raw_on = 0;
    tcsetattr(s_raw_fd, TCSAFLUSH, &s_raw_saved);
    restore_signals(s_raw_old);
}

static void raw_restore_and_reraise(int sig)
{
    if (s_raw_on) tcsetattr(s_raw_fd, TCSAFLUSH, &s_raw_saved);
    s_raw_on = 0;
    signal(sig, SIG_DFL);
    raise(sig);
}

static void raw_at_exit(void) { term_raw_leave(); }

bool term_raw_enter(int fd)
{
    if (s_raw_on || !isatty(fd) || tcgetattr(fd, &s_raw_saved) != 0) return false;
    static bool registered = false;
    if (!registered) {
        atexit(raw_at_exit);
        registered = true;
    }
    s_raw_fd = fd;
    catch_signals(raw_restore_and_reraise, s_raw_old);
    struct termios t = s_raw_saved;
    cfmakeraw(&t);
    s_raw_on = 1;
    if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
        term_raw_leave();
        return false;
    }
    return true;
}

bool term_size(int fd, int *cols, int *rows)
{
    struct winsize ws;
    *cols = 80;
    *rows = 24;
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    *cols = ws.ws_col;
    *rows = ws.ws_row;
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

bool term_watch_window(void)
{
    if (pipe2(g_winch, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_winch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGWINCH, &sa, nullptr) == 0;
}

int term_window_fd(void)
{
    return g_winch[0];
}

void term_window_drain(void)
{
    char drop[64];
    while (read(g_winch[0], drop, sizeof drop) > 0) {
    }
}
