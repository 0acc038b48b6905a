#include "plat.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

void plat_sock_close(int fd)
{
    if (fd >= 0) close(fd);
}

int plat_sock_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int plat_sock_tune(int fd)
{
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ? -1 : 0;
}

void plat_sock_quickack(int fd)
{
#ifdef TCP_QUICKACK
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)fd;
#endif
}

long plat_send(int fd, const void *p, unsigned long n)
{
#ifdef MSG_NOSIGNAL
    return send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    return send(fd, p, n, MSG_DONTWAIT);
#endif
}

int plat_would_block(void)
{
    int e = errno;
    return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EALREADY;
}

void plat_mutex_init_shared(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

uint64_t plat_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int plat_poll1(int fd, int want, int timeout_ms)
{
    struct pollfd p;
    p.fd = fd;
    p.events = short(((want & 1) ? POLLIN : 0) | ((want & 2) ? POLLOUT : 0));
    p.revents = 0;
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & (POLLERR | POLLHUP)) return 1;
    int out = 0;
    if (p.revents & POLLIN) out |= 1;
    if (p.revents & POLLOUT) out |= 2;
    return out;
}

int plat_thread_start(pthread_t *t, void *(*fn)(void *), void *arg, int detached)
{
    pthread_attr_t a;
    if (pthread_attr_init(&a) != 0) return -1;
    pthread_attr_setstacksize(&a, 1u << 20);
    if (detached) pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    int r = pthread_create(t, &a, fn, arg);
    pthread_attr_destroy(&a);
    return r == 0 ? 0 : -1;
}

int plat_thread_join(pthread_t t)
{
    return pthread_join(t, nullptr) == 0 ? 0 : -1;
}

void plat_sleep_ms(int ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
