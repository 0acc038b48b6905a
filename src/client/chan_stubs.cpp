// Placeholders until the connection protocol lands; each goes as its real definition arrives.
#include "../../include/korvic.h"
#include "conn.h"

int chan_open_session(int) { return -2; }
void chan_close_local(int) {}
int chan_exec_common(unsigned, const char *, int, int) { return -2; }
int handle_connection_msg(conn &c, unsigned, rbuf *) { conn_disconnect(c, 2, "channels not available"); return -1; }
extern "C" {
int korvic_channel_open(void) { c_init(); set_err("channel: not available"); return -2; }
int korvic_subsystem_open(const char *) { c_init(); set_err("subsystem: not available"); return -2; }
void korvic_channel_close(unsigned int) { c_init(); }
int korvic_channel_read(unsigned int, uint8_t *, int, int) { c_init(); set_err("channel_read: not available"); return -2; }
int korvic_channel_write(unsigned int, const uint8_t *, int) { c_init(); set_err("channel_write: not available"); return -2; }
int korvic_exec(unsigned int, const char *, int, int) { c_init(); set_err("exec: not available"); return -2; }
int korvic_exec_argv(int, const char *const *, int, int, int) { c_init(); set_err("exec: not available"); return -2; }
int korvic_exec_argv_quote(const char *, char *, int) { return -1; }
const char *korvic_exec_stdout(void) { return ""; }
const char *korvic_exec_stderr(void) { return ""; }
}
