// Name resolution inside korvic_connect's deadline and cancel. getaddrinfo
// has neither a timeout nor a way to stop it, so a name that is not a numeric
// address is resolved on a short-lived thread of its own while the caller
// waits in slices; a caller that stops waiting leaves the thread to free the
// result when it returns.
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

namespace {

// One resolution, shared by the caller and its thread. Each holds one
// reference; whoever drops the last frees the record, the result included.
struct resolve_job {
    pthread_mutex_t lock;      // guards refs, done, rc and list
    int refs;
    int done;                  // the thread has stored rc and list
    int rc;                    // getaddrinfo's result
    struct addrinfo *list;     // owned by the record until the caller takes it
    int wake[2];               // pipe: the thread writes one byte when done
    char host[sizeof C.host];  // the thread's own copies
    char service[8];
};

struct addrinfo stream_hints(int flags)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

// getaddrinfo on the caller's thread: 0 with *out set, or -1.
int resolve_here(const char *host, const char *service, int flags, struct addrinfo **out)
{
    struct addrinfo hints = stream_hints(flags);
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return -1;
    }
    *out = list;
    return 0;
}

void job_drop(resolve_job *j)
{
    pthread_mutex_lock(&j->lock);
    int left = --j->refs;
    pthread_mutex_unlock(&j->lock);
    if (left > 0) return;
    if (j->list) freeaddrinfo(j->list);
    close(j->wake[0]);
    close(j->wake[1]);
    pthread_mutex_destroy(&j->lock);
    free(j);
}

void *resolve_thread(void *arg)
{
    resolve_job *j = static_cast<resolve_job *>(arg);
    struct addrinfo hints = stream_hints(0);
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(j->host, j->service, &hints, &list);
    if (rc != 0) list = nullptr;
    pthread_mutex_lock(&j->lock);
    j->rc = rc;
    j->list = list;
    j->done = 1;
    pthread_mutex_unlock(&j->lock);
    // The read end stays open until the last reference goes: no SIGPIPE, and
    // one byte always fits.
    char one = 1;
    ssize_t w = write(j->wake[1], &one, 1);
    (void)w;
    job_drop(j);
    return nullptr;
}

// The record with the thread's copies and its pipe, one reference held; null
// when memory or descriptors run out.
resolve_job *job_new(const char *host, const char *service)
{
    resolve_job *j = static_cast<resolve_job *>(calloc(1, sizeof *j));
    if (!j) return nullptr;
    if (pipe2(j->wake, O_CLOEXEC) != 0) {   // not inherited by exec'd children
        free(j);
        return nullptr;
    }
    pthread_mutex_init(&j->lock, nullptr);
    j->refs = 1;
    text_copy(j->host, sizeof j->host, host);
    text_copy(j->service, sizeof j->service, service);
    return j;
}

// Starts the detached thread with every signal blocked, so the application's
// handlers never run on it. 0, or -1 with the caller's reference the only one.
int job_start(resolve_job *j)
{
    sigset_t all, old;
    sigfillset(&all);
    j->refs = 2;   // no thread yet: no lock needed
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    int rc = plat_thread_start(&t, resolve_thread, j, 1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) j->refs = 1;
    return rc;
}

// The caller's side: waits for the thread's answer in slices, checking the
// deadline and cancel between them. 0 with *out set, or the call's code after
// set_err (-1 for a name that does not resolve).
// The thread's answer once it came: 0 with *out set (the caller's now), -1
// after set_err for a name that does not resolve, 1 while it has not come.
int job_take(resolve_job *j, const char *host, struct addrinfo **out)
{
    pthread_mutex_lock(&j->lock);
    int done = j->done;
    int rc = j->rc;
    struct addrinfo *list = j->list;
    if (done) j->list = nullptr;
    pthread_mutex_unlock(&j->lock);
    if (!done) return 1;
    if (rc != 0 || !list) {
        if (list) freeaddrinfo(list);
        set_err("connect: cannot resolve %s", host);
        return KORVIC_ERR_ARG;
    }
    *out = list;
    return 0;
}

int job_wait(conn &c, resolve_job *j, const char *host, uint64_t deadline, struct addrinfo **out)
{
    for (;;) {
        int taken = job_take(j, host, out);
        if (taken <= 0) return taken;
        uint64_t now = plat_now_ms();
        if (now >= deadline) {
            set_err("connect: timed out");
            return KORVIC_ERR_TIMEOUT;
        }
        lock_c(c);
        int cancelled = c.cancel;   // korvic_disconnect from another thread
        unlock_c(c);
        if (cancelled) {
            set_err("connect: cancelled");
            return KORVIC_ERR_CONN;
        }
        uint64_t left = deadline - now;
        int slice = left < uint64_t(PUMP_SLICE_MS) ? int(left) : PUMP_SLICE_MS;
        if (plat_poll1(j->wake[0], 1, slice) < 0) {
            set_err("connect: poll failed");
            return KORVIC_ERR_CONN;
        }
    }
}

}   // namespace

int resolve_name(conn &c, const char *host, int port, uint64_t deadline, struct addrinfo **out)
{
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    *out = nullptr;
    // A numeric address needs no resolver and no thread.
    if (resolve_here(host, service, AI_NUMERICHOST, out) == 0) return 0;
    resolve_job *j = job_new(host, service);
    if (j && job_start(j) == 0) {
        int rc = job_wait(c, j, host, deadline, out);
        job_drop(j);
        return rc;
    }
    if (j) job_drop(j);
    // No thread to be had: resolve here, past the deadline if the resolver is slow.
    if (resolve_here(host, service, 0, out) == 0) return 0;
    set_err("connect: cannot resolve %s", host);
    return KORVIC_ERR_ARG;
}

int resolve_begin(const char *host, int port, void **job, struct addrinfo **out)
{
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    *out = nullptr;
    *job = nullptr;
    if (resolve_here(host, service, AI_NUMERICHOST, out) == 0) return 0;
    resolve_job *j = job_new(host, service);
    if (j && job_start(j) == 0) {
        *job = j;
        return 1;
    }
    if (j) job_drop(j);
    if (resolve_here(host, service, 0, out) == 0) return 0;
    set_err("connect: cannot resolve %s", host);
    return -1;
}

int resolve_check(void *job, const char *host, struct addrinfo **out)
{
    resolve_job *j = static_cast<resolve_job *>(job);
    int taken = job_take(j, host, out);
    if (taken <= 0) job_drop(j);
    return taken;
}

int resolve_wake_fd(void *job)
{
    return static_cast<resolve_job *>(job)->wake[0];
}

void resolve_abandon(void *job)
{
    job_drop(static_cast<resolve_job *>(job));
}
