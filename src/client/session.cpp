// Sessions: records of their own beside the default one, made and freed by
// the application.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

namespace {

// How often korvic_session_free looks whether the calls it cancelled have left.
constexpr int FREE_POLL_MS = 1;

// Waits until no call is inside s, then until the last one has given up its
// locks (it counts itself out before it lets them go).
void wait_until_unused(conn &c)
{
    for (;;) {
        lock_c(c);
        uint32_t inside = c.calls;
        unlock_c(c);
        if (inside == 0) break;
        plat_sleep_ms(FREE_POLL_MS);
    }
    pthread_mutex_lock(&c.io_lock);
    pthread_mutex_unlock(&c.io_lock);
    lock_c(c);
    unlock_c(c);
}

}   // namespace

extern "C" {

korvic_session *korvic_session_new(void)
{
    c_init();
    conn *s = static_cast<conn *>(malloc(sizeof(conn)));
    if (!s) return nullptr;
    conn_init(*s);
    s->heap = 1;
    return s;
}

korvic_session *korvic_default_session(void)
{
    c_init();
    return &C;
}

void korvic_session_free(korvic_session *s)
{
    if (!s) return;
    c_init();
    korvic_s_disconnect(s);   // cancels a call inside and releases the connection
    if (s == &C) return;      // the default session lives as long as the process
    wait_until_unused(*s);
    set_hop(*s, nullptr);
    lock_c(*s);
    int used = s->hop_users > 0;   // a hop that sessions still name: freed when the last lets go
    if (used) s->free_pending = 1;
    unlock_c(*s);
    if (!used) session_destroy(s);
}

}   // extern "C"

void session_destroy(conn *s)
{
    korvic_s_forget_credentials(s);
    conn_release(*s);
    if (s->efd >= 0) close(s->efd);
    for (chan *&block : s->more) {
        if (!block) continue;
        for (int i = 0; i < CHAN_MAX; i++) chan_reset(block[i]);   // their buffers
        free(block);
        block = nullptr;
    }
    for (char *&t : s->exec_text) {
        free(t);
        t = nullptr;
    }
    pthread_mutex_destroy(&s->lock);
    pthread_mutex_destroy(&s->st_lock);
    pthread_mutex_destroy(&s->io_lock);
    ko_free_wiped(s, sizeof *s);
}
