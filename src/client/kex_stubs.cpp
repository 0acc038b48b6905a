// Placeholders until the key exchange lands; each goes as its real definition arrives.
#include "conn.h"

void send_kexinit(conn &) {}
int handle_kexinit(conn &c, const uint8_t *, size_t) { conn_disconnect(c, 3, "key exchange not available"); return -1; }
void kex_done(conn &) {}
void send_kex_init(conn &) {}
int handle_kex_reply(conn &c, rbuf *) { conn_disconnect(c, 3, "key exchange not available"); return -1; }
void flush_held(conn &) {}
int handle_newkeys(conn &c, rbuf *) { conn_disconnect(c, 3, "key exchange not available"); return -1; }
