// Placeholders until user authentication lands; each goes as its real definition arrives.
#include "../../include/korvic.h"
#include "conn.h"

int request_service_userauth(int) { return -2; }
int wait_auth_verdict(int) { return -2; }
int handle_userauth_reply(conn &c, unsigned, rbuf *) { conn_disconnect(c, 2, "authentication not available"); return -1; }
extern "C" {
int korvic_auth_password(const char *, const char *) { c_init(); set_err("auth: not available"); return -2; }
int korvic_auth_keyboard_interactive(const char *, const char *) { c_init(); set_err("auth: not available"); return -2; }
int korvic_auth_key(const char *, const char *, const char *) { c_init(); set_err("auth_key: not available"); return -2; }
}
