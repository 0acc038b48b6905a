#include "buf.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"

void wb_init(wbuf *b, size_t limit)
{
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->err = 0;
    b->limit = limit ? limit : WB_DEFAULT_LIMIT;
}

void wb_free(wbuf *b)
{
    if (b->data) {
        ko_wipe(b->data, b->cap);
        free(b->data);
    }
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

void wb_reset(wbuf *b)
{
    b->len = 0;
    b->err = 0;
}

// Makes room for n more bytes; sets err and returns -1 when it cannot.
static int grow(wbuf *b, size_t n)
{
    if (b->err) return -1;
    if (n > b->limit || b->len > b->limit - n) {
        b->err = 1;
        return -1;
    }
    size_t need = b->len + n;
    if (need <= b->cap) return 0;
    size_t cap = b->cap ? b->cap : 256;
    while (cap < need) {
        if (cap > b->limit / 2) {
            cap = b->limit;
            break;
        }
        cap *= 2;
    }
    if (cap > b->limit) cap = b->limit;
    // Not realloc: the old block may hold secrets and must be wiped when it moves.
    uint8_t *p = static_cast<uint8_t *>(malloc(cap));
    if (!p) {
        b->err = 1;
        return -1;
    }
    if (b->data) {
        memcpy(p, b->data, b->len);
        ko_wipe(b->data, b->cap);
        free(b->data);
    }
    b->data = p;
    b->cap = cap;
    return 0;
}

int wb_reserve(wbuf *b, size_t n)
{
    return grow(b, n);
}

void wb_put(wbuf *b, const void *p, size_t n)
{
    if (n == 0) return;
    if (grow(b, n) != 0) return;
    memcpy(b->data + b->len, p, n);
    b->len += n;
}

void wb_u8(wbuf *b, uint8_t v)
{
    wb_put(b, &v, 1);
}

void wb_u32(wbuf *b, uint32_t v)
{
    uint8_t t[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    wb_put(b, t, 4);
}

void wb_u64(wbuf *b, uint64_t v)
{
    wb_u32(b, uint32_t(v >> 32));
    wb_u32(b, uint32_t(v));
}

void wb_str(wbuf *b, const void *p, size_t n)
{
    if (b->err) return;
    // Reserve the whole string first so a refused string leaves no length behind.
    if (n > SIZE_MAX - 4 || grow(b, n + 4) != 0) {
        b->err = 1;
        return;
    }
    wb_u32(b, uint32_t(n));
    wb_put(b, p, n);
}

void wb_cstr(wbuf *b, const char *s)
{
    wb_str(b, s, strlen(s));
}

void wb_mpint(wbuf *b, const uint8_t *p, size_t n)
{
    while (n > 0 && p[0] == 0) {
        p++;
        n--;
    }
    if (n == 0) {
        wb_u32(b, 0);
        return;
    }
    if (!(p[0] & 0x80)) {
        wb_str(b, p, n);
        return;
    }
    if (b->err || grow(b, n + 5) != 0) return;
    wb_u32(b, uint32_t(n + 1));
    wb_u8(b, 0);
    wb_put(b, p, n);
}

void wb_consume(wbuf *b, size_t n)
{
    if (n >= b->len) {
        b->len = 0;
        return;
    }
    memmove(b->data, b->data + n, b->len - n);
    b->len -= n;
}

void wb_trim(wbuf *b, size_t keep)
{
    if (b->len != 0 || b->cap <= keep || b->err) return;
    size_t limit = b->limit;
    wb_free(b);
    wb_init(b, limit);
}

void rb_init(rbuf *r, const uint8_t *p, size_t n)
{
    r->data = p;
    r->len = n;
    r->pos = 0;
    r->err = 0;
}

size_t rb_left(const rbuf *r)
{
    return r->err ? 0 : r->len - r->pos;
}

const uint8_t *rb_raw(rbuf *r, size_t n)
{
    if (r->err || n > r->len - r->pos) {
        r->err = 1;
        return nullptr;
    }
    const uint8_t *p = r->data + r->pos;
    r->pos += n;
    return p;
}

uint8_t rb_u8(rbuf *r)
{
    const uint8_t *p = rb_raw(r, 1);
    return p ? p[0] : 0;
}

uint32_t rb_u32(rbuf *r)
{
    const uint8_t *p = rb_raw(r, 4);
    if (!p) return 0;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int rb_bool(rbuf *r)
{
    return rb_u8(r) != 0;
}

const uint8_t *rb_str(rbuf *r, size_t *out_len)
{
    if (r->err || r->len - r->pos < 4) {
        r->err = 1;
        return nullptr;
    }
    const uint8_t *q = r->data + r->pos;
    uint32_t n = uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
    if (n > r->len - r->pos - 4) {
        r->err = 1;
        return nullptr;
    }
    r->pos += 4 + size_t(n);
    *out_len = n;
    return q + 4;
}

int rb_cstr(rbuf *r, char *dest, size_t dest_size)
{
    size_t n = 0;
    const uint8_t *p = rb_str(r, &n);
    if (p && (n >= dest_size || memchr(p, 0, n) != nullptr)) {
        r->err = 1;
        p = nullptr;
    }
    if (!p) {
        if (dest_size) dest[0] = 0;
        return -1;
    }
    memcpy(dest, p, n);
    dest[n] = 0;
    return 0;
}

const uint8_t *rb_mpint(rbuf *r, size_t *out_len)
{
    size_t n = 0;
    const uint8_t *p = rb_str(r, &n);
    if (!p) return nullptr;
    if (n == 0) {
        *out_len = 0;
        return p;
    }
    if (p[0] & 0x80) {   // negative
        r->err = 1;
        return nullptr;
    }
    while (n > 0 && p[0] == 0) {
        p++;
        n--;
    }
    *out_len = n;
    return p;
}

int nl_contains(const char *list, size_t list_len, const char *name)
{
    size_t nlen = strlen(name);
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < list_len && list[end] != ',') end++;
        if (end - start == nlen && memcmp(list + start, name, nlen) == 0) return 1;
        if (end >= list_len) return 0;
        start = end + 1;
    }
}

int nl_pick(const char *first, size_t first_len, const char *second, size_t second_len, char *out,
            size_t out_size)
{
    if (first_len == 0) return -1;
    char name[128];
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < first_len && first[end] != ',') end++;
        size_t n = end - start;
        if (n > 0 && n < sizeof name && n < out_size) {
            memcpy(name, first + start, n);
            name[n] = 0;
            if (nl_contains(second, second_len, name)) {
                memcpy(out, name, n + 1);
                return 0;
            }
        }
        if (end >= first_len) return -1;
        start = end + 1;
    }
}
