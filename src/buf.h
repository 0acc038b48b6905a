// Wire buffers and the SSH encodings of RFC 4251 section 5.
// wbuf: a growable byte buffer with a sticky error flag and a size limit.
// rbuf: a bounded read cursor over borrowed bytes with a sticky error flag.
// Build or parse a whole message field by field, then test err once.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr size_t WB_DEFAULT_LIMIT = 67108864;   // 64 MiB

struct wbuf {
    uint8_t *data;   // heap block, null while cap is 0
    size_t len;      // bytes written
    size_t cap;      // bytes allocated
    uint32_t err;    // sticky: once set, every append does nothing
    size_t limit;    // largest size the buffer may reach
};

struct rbuf {
    const uint8_t *data;   // borrowed
    size_t len;
    size_t pos;
    uint32_t err;
};

// limit 0 means WB_DEFAULT_LIMIT.
void wb_init(wbuf *b, size_t limit);
// Wipes all cap bytes, then releases the block; err and limit stay.
void wb_free(wbuf *b);
// len 0, err 0; the block stays and is not wiped.
void wb_reset(wbuf *b);
// Room for n more bytes. 0, or -1 when err is or becomes set.
int wb_reserve(wbuf *b, size_t n);
void wb_put(wbuf *b, const void *p, size_t n);   // n 0 does nothing at all
void wb_u8(wbuf *b, uint8_t v);
void wb_u32(wbuf *b, uint32_t v);
void wb_u64(wbuf *b, uint64_t v);
void wb_str(wbuf *b, const void *p, size_t n);   // uint32 length, then bytes
void wb_cstr(wbuf *b, const char *s);
// SSH mpint of the non-negative big-endian magnitude p[0..n).
void wb_mpint(wbuf *b, const uint8_t *p, size_t n);
// Drops the first n bytes; err untouched.
void wb_consume(wbuf *b, size_t n);
// Gives an empty buffer's block back (wiped) when it is larger than keep
// bytes: what grew for a burst goes once the burst is over.
void wb_trim(wbuf *b, size_t keep);

void rb_init(rbuf *r, const uint8_t *p, size_t n);
size_t rb_left(const rbuf *r);                   // 0 once err is set
const uint8_t *rb_raw(rbuf *r, size_t n);
uint8_t rb_u8(rbuf *r);
uint32_t rb_u32(rbuf *r);
int rb_bool(rbuf *r);
// Pointer into the borrowed bytes; out_len written only on success.
const uint8_t *rb_str(rbuf *r, size_t *out_len);
// String as NUL-terminated text: fails on L >= dest_size or an inner NUL.
// 0, or -1 with dest set to "" (when dest_size > 0).
int rb_cstr(rbuf *r, char *dest, size_t dest_size);
// Non-negative mpint; the magnitude without leading zeros (length 0 for zero).
const uint8_t *rb_mpint(rbuf *r, size_t *out_len);

// 1 when name equals one whole comma-separated element of list.
int nl_contains(const char *list, size_t list_len, const char *name);
// First element of first (in its order) that is also in second, copied with a
// NUL into out. 0, or -1 when none (out untouched).
int nl_pick(const char *first, size_t first_len, const char *second, size_t second_len, char *out,
            size_t out_size);
