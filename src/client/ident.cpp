// The identification exchange of RFC 4253 section 4.2, receiving side: the
// line phase of conn_feed. The client's own line is sent by
// send_version_banner (connect.cpp).
#include <string.h>

#include "conn.h"

namespace {

constexpr size_t LINE_MAX = 255;        // bytes before the LF, RFC 4253 section 4.2
constexpr int32_t BANNER_LINES_MAX = 32;

}   // namespace

int ident_read_lines(conn &c)
{
    while (!c.version_seen) {
        const uint8_t *b = c.inbuf.data;
        size_t avail = c.inbuf.len;
        if (avail == 0) return 0;
        const uint8_t *lf = static_cast<const uint8_t *>(memchr(b, '\n', avail));
        if (!lf) {
            if (avail > LINE_MAX) return conn_fail(c, 2, "version line too long");
            return 0;
        }
        size_t line = size_t(lf - b);
        if (line > LINE_MAX) return conn_fail(c, 2, "version line too long");
        if (line >= 4 && memcmp(b, "SSH-", 4) == 0) {
            size_t n = line;
            if (b[n - 1] == '\r') n--;                  // one CR only
            if (n < 8 || memcmp(b, "SSH-2.0-", 8) != 0 || memchr(b, 0, n) != nullptr) {
                c.version_seen = 1;                     // so that the DISCONNECT goes out
                return conn_fail(c, 8, "only SSH-2.0 is supported");
            }
            memcpy(c.server_version, b, n);
            c.server_version[n] = 0;
            wb_consume(&c.inbuf, line + 1);
            c.version_seen = 1;
            if (!c.kex_in_progress) send_kexinit(c);
            return c.dead ? -1 : 0;
        }
        // Other lines may come first (RFC 4253 section 4.2); a bounded number of them.
        if (c.pre_version_lines++ >= BANNER_LINES_MAX) return conn_fail(c, 2, "too many lines before version");
        wb_consume(&c.inbuf, line + 1);
    }
    return 0;
}
