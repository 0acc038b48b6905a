// The binary packet protocol of RFC 4253 section 6: the reader conn_feed cuts
// inbuf into packets and hands each payload to dispatch; the writer
// send_raw_packet frames, protects and queues one payload in place at the end
// of the output queue, or holds it back while a key exchange is under way.
#include <string.h>

#include "../plat.h"
#include "conn.h"
#include "msg.h"

namespace {

constexpr uint32_t PACKET_LEN_MIN = 5;
constexpr uint32_t PACKET_LEN_MAX = 262144;
constexpr uint8_t PADDING_MIN = 4;

// Messages that pass while our NEWKEYS is not yet out: the generic transport
// messages and the key exchange itself (RFC 4253 section 7.1, RFC 4251 section 7).
int passes_hold_back(unsigned msg)
{
    return (msg >= 1 && msg <= 4) || msg == 20 || msg == 21 || (msg >= 30 && msg <= 49);
}

// Every complete packet in inbuf, in order; 0 when the rest waits for bytes.
// Packets are decrypted in place and handed to dispatch where they lie; inbuf
// is consumed by offset and compacted once at the end, and every packet's
// bytes are wiped once handled, so no clear text stays behind in the buffer.
int read_packets(conn &c)
{
    size_t off = 0;
    int rc = -1;
    while (!c.dead) {
        dir_state *d = c.test_plain_input ? nullptr : &c.dir_in;
        uint8_t *p = c.inbuf.data + off;
        size_t avail = c.inbuf.len - off;
        uint32_t len = 0;
        if (protect_read_len(d, c.rx_seq, p, avail, &c.rx_predecrypted, &len) == 0) {
            rc = 0;
            break;
        }
        if (len < PACKET_LEN_MIN || len > PACKET_LEN_MAX) {
            rc = conn_fail(c, 2, "bad packet length");
            break;
        }
        // RFC 4253 section 6: the packet is a multiple of the cipher's block size.
        uint32_t aligned = len + (protect_counts_len(d) ? 4u : 0u);
        if (aligned % protect_block_size(d) != 0) {
            rc = conn_fail(c, 2, "packet length not a multiple of the block size");
            break;
        }
        size_t whole = 4 + size_t(len) + protect_tag_len(d);
        if (avail < whole) {
            rc = 0;
            break;
        }
        if (protect_open(d, c.rx_seq, p, len, c.rx_predecrypted) != 0) {
            rc = conn_fail(c, 5, "MAC error");
            break;
        }
        c.rx_predecrypted = 0;
        off += whole;
        uint32_t pad = p[4];                            // padding_length
        if (pad < PADDING_MIN || pad >= len) {
            ko_wipe(p, whole);
            rc = conn_fail(c, 2, "bad padding length");
            break;
        }
        c.rx_seq++;
        // RFC 4253 strict key exchange (OpenSSH PROTOCOL): no wrap before the first NEWKEYS.
        if (c.rx_seq == 0 && c.kex_count == 0 && c.strict_kex) {
            ko_wipe(p, whole);
            rc = conn_fail(c, 2, "sequence wrapped during initial KEX");
            break;
        }
        c.rx_bytes_since_kex += whole;
        c.rx_packets_since_kex++;
        // dispatch never reads the socket, so inbuf neither moves nor grows
        // under the payload while it runs
        int drc = dispatch(c, p + 5, len - pad - 1);
        if (off <= c.inbuf.len) ko_wipe(p, whole);
        if (drc < 0 || c.dead) break;
        rekey_if_due(c);
    }
    // compaction: the unread tail to the front, its old place wiped (under
    // aes-ctr it may hold the decrypted head of the next packet)
    size_t old_len = c.inbuf.len;
    if (off > old_len) off = old_len;
    wb_consume(&c.inbuf, off);
    if (off > 0) ko_wipe(c.inbuf.data + c.inbuf.len, old_len - c.inbuf.len);
    return rc;
}

}   // namespace

int conn_feed(conn &c, const uint8_t *p, size_t n)
{
    if (c.dead) return -1;
    wb_put(&c.inbuf, p, n);
    if (c.inbuf.err) return conn_fail(c, 2, "input buffer overflow");
    if (!c.version_seen) {
        if (ident_read_lines(c) != 0) return -1;
        if (c.dead) return -1;
        if (!c.version_seen) return 0;
    }
    return read_packets(c);
}

void send_raw_packet(conn &c, const uint8_t *payload, size_t n)
{
    static const uint8_t kZeros[32] = {};
    unsigned msg = n ? payload[0] : 0;
    if (c.kex_in_progress && !c.newkeys_sent && !passes_hold_back(msg)) {
        wb_u32(&c.held, uint32_t(n));
        wb_put(&c.held, payload, n);
        if (c.held.err) conn_lost(c, "output queue overflow");
        return;
    }
    dir_state *d = &c.dir_out;
    size_t b = protect_block_size(d);
    // RFC 4253 section 6: at least 4 bytes of padding, total a multiple of the block size
    size_t x = n + 1 + (protect_counts_len(d) ? 4 : 0);
    size_t pad = b - x % b;
    if (pad < PADDING_MIN) pad += b;
    size_t len = n + 1 + pad;
    // framed and protected in place at the end of the output queue: whole, so
    // no two packets ever interleave, and nothing waits here
    wbuf *q = &c.outbuf;
    if (!c.test_mode && outq_pending(c) == 0) c.outq_moved_ms = plat_now_ms();
    size_t start = q->len;
    if (len > UINT32_MAX || wb_reserve(q, 4 + len + protect_tag_len(d)) != 0) {
        conn_lost(c, "output queue overflow");
        return;
    }
    wb_u32(q, uint32_t(len));                           // packet_length
    wb_u8(q, uint8_t(pad));                             // padding_length
    wb_put(q, payload, n);                              // payload
    wb_put(q, kZeros, pad);                             // padding: zeros
    if (q->err || protect_seal(d, c.tx_seq, q, start) != 0) {
        q->len = start;   // no part of a packet stays queued
        conn_lost(c, "output queue overflow");
        return;
    }
    c.outq_appended += q->len - start;
    c.tx_bytes_since_kex += q->len - start;
    c.tx_packets_since_kex++;
    c.tx_seq++;
    if (msg != MSG_KEXINIT && msg != MSG_DISCONNECT) rekey_if_due(c);
}

void rekey_if_due(conn &c)
{
    if (c.dead || c.kex_count == 0 || c.kex_in_progress || c.version_seen == 0) return;
    uint64_t packets = c.rekey_packets && c.rekey_packets < REKEY_PACKETS_CEILING ? c.rekey_packets
                                                                                 : REKEY_PACKETS_CEILING;
    int due = c.tx_packets_since_kex >= packets || c.rx_packets_since_kex >= packets;
    if (c.rekey_bytes && (c.tx_bytes_since_kex >= c.rekey_bytes || c.rx_bytes_since_kex >= c.rekey_bytes))
        due = 1;
    if (c.rekey_interval_ms && plat_now_ms() - c.last_kex_ms >= c.rekey_interval_ms) due = 1;
    if (due) send_kexinit(c);
}
