// Platform layer: the thin band between the library and POSIX.
// None of these functions keeps state or writes the last-error message.
#pragma once
#include <pthread.h>
#include <stdint.h>

// Closes fd when it is 0 or greater.
void plat_sock_close(int fd);
// Adds O_NONBLOCK. 0, or -1 when reading or setting the flags fails.
int plat_sock_nonblock(int fd);
// After a connected TCP socket is up: TCP_NODELAY, so SSH's small messages do
// not wait behind Nagle's algorithm. 0, or -1.
int plat_sock_tune(int fd);
// Re-arms TCP_QUICKACK (Linux) after a receive, so the peer is not kept
// waiting on a delayed ACK. Does nothing elsewhere.
void plat_sock_quickack(int fd);
// Sends what the socket takes now, never waiting (MSG_DONTWAIT) and never
// raising SIGPIPE (MSG_NOSIGNAL). Result as send(2).
long plat_send(int fd, const void *p, unsigned long n);
// 1 when errno is EINTR, EAGAIN, EINPROGRESS or EALREADY, else 0.
int plat_would_block(void);
// Recursive, process-private mutex.
void plat_mutex_init_shared(pthread_mutex_t *m);
// Monotonic clock in milliseconds; never goes backwards.
uint64_t plat_now_ms(void);
// want: 1 readable, 2 writable. -1 on failure, 0 on timeout or signal, else a
// bit set: 1 readable (or error or hang-up), 2 writable.
int plat_poll1(int fd, int want, int timeout_ms);

// Threads: the library starts only the resolver's detached threads; joining
// serves the tests. Neither changes the application's signal dispositions.
int plat_thread_start(pthread_t *t, void *(*fn)(void *), void *arg, int detached);   // 0 or -1
int plat_thread_join(pthread_t t);   // 0 or -1
void plat_sleep_ms(int ms);
