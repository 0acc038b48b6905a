// Placeholders until the transport lands; each goes as its real definition arrives.
#include "../../include/korvic.h"
#include "conn.h"

int send_version_banner(void) { return -3; }
int sock_read_some(void) { return -1; }
int conn_feed(conn &c, const uint8_t *, size_t) { c.dead = 1; return -1; }
void send_raw_packet(conn &c, const uint8_t *, size_t) { c.dead = 1; }
int dispatch(conn &c, const uint8_t *, size_t) { c.dead = 1; return -1; }
void conn_disconnect(conn &c, uint32_t, const char *) { c.dead = 1; }
void client_tick(void) {}
extern "C" {
int korvic_connect(const char *, int, const char *, int) { c_init(); set_err("connect: not available"); return -3; }
void korvic_disconnect(void) { c_init(); }
int korvic_reconnect(int) { c_init(); set_err("reconnect: no previous connection"); return -2; }
void korvic_test_skip_kex(int, const char *) { c_init(); }
void korvic_test_set_keys(unsigned int, int, const uint8_t *) { c_init(); }
}
