// Wire buffers: the RFC 4251 encodings, growth and limits, name-lists.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "buf.h"
#include "testutil.h"

namespace {

std::string hex_of(const wbuf &b) { return to_hex(b.data, b.len); }

TEST(WbufEncoding, ValuesAsRfc4251Writes)
{
    static const struct {
        const char *what;
        void (*fill)(wbuf *);
        const char *hex;
    } kCases[] = {
        {"u8", [](wbuf *b) { wb_u8(b, 0xab); }, "ab"},
        {"u32", [](wbuf *b) { wb_u32(b, 0x01020304); }, "01020304"},
        {"u64", [](wbuf *b) { wb_u64(b, 0x0102030405060708ull); }, "0102030405060708"},
        {"str", [](wbuf *b) { wb_str(b, "abc", 3); }, "00000003616263"},
        {"empty str", [](wbuf *b) { wb_str(b, "", 0); }, "00000000"},
        {"cstr", [](wbuf *b) { wb_cstr(b, "ssh-userauth"); }, "0000000c7373682d7573657261757468"},
        {"mpint 000000", [](wbuf *b) { wb_mpint(b, (const uint8_t *)"\0\0\0", 3); }, "00000000"},
        {"mpint empty", [](wbuf *b) { wb_mpint(b, nullptr, 0); }, "00000000"},
        {"mpint 007f", [](wbuf *b) { wb_mpint(b, (const uint8_t *)"\x00\x7f", 2); }, "000000017f"},
        {"mpint 80", [](wbuf *b) { wb_mpint(b, (const uint8_t *)"\x80", 1); }, "000000020080"},
        {"mpint 00008001", [](wbuf *b) { wb_mpint(b, (const uint8_t *)"\x00\x00\x80\x01", 4); },
         "00000003008001"},
        // RFC 4251 section 5 examples
        {"mpint 9a378f9b2e332a7", [](wbuf *b) {
             wb_mpint(b, (const uint8_t *)"\x09\xa3\x78\xf9\xb2\xe3\x32\xa7", 8); },
         "0000000809a378f9b2e332a7"},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.what);
        wbuf b;
        wb_init(&b, 0);
        k.fill(&b);
        EXPECT_EQ(b.err, 0u);
        EXPECT_EQ(hex_of(b), k.hex);
        wb_free(&b);
    }
}

TEST(RbufDecoding, StringsAndTheirBounds)
{
    static const struct { const char *hex; bool ok; size_t len; } kStr[] = {
        {"00000000", true, 0},
        {"0000000141", true, 1},
        {"0000000541", false, 0},    // claims 5 bytes, has 1
        {"ffffffff41424344454647484950", false, 0},   // length near 2^32, 10 bytes present
        {"000000", false, 0},        // length field cut short
        {"", false, 0},
    };
    for (const auto &k : kStr) {
        SCOPED_TRACE(k.hex);
        auto v = from_hex(k.hex);
        rbuf r;
        rb_init(&r, v.data(), v.size());
        size_t n = 12345;
        const uint8_t *p = rb_str(&r, &n);
        EXPECT_EQ(p != nullptr, k.ok);
        EXPECT_EQ(r.err != 0, !k.ok);
        if (k.ok) {
            EXPECT_EQ(n, k.len);
        } else {
            EXPECT_EQ(n, 12345u);   // out_len untouched on failure
        }
    }
}

TEST(RbufDecoding, MpintsAreNonNegativeAndTrimmed)
{
    static const struct { const char *hex; bool ok; const char *mag; } kMp[] = {
        {"00000000", true, ""},
        {"000000020080", true, "80"},
        {"0000000180", false, ""},           // negative
        {"00000003000005", true, "05"},      // non-minimal, accepted
        {"00000002 0000", true, ""},         // all zero
        {"000000017f", true, "7f"},
        {"0000000500", false, ""},           // cut short
    };
    for (const auto &k : kMp) {
        SCOPED_TRACE(k.hex);
        auto v = from_hex(k.hex);
        rbuf r;
        rb_init(&r, v.data(), v.size());
        size_t n = 0;
        const uint8_t *p = rb_mpint(&r, &n);
        EXPECT_EQ(p != nullptr, k.ok);
        if (k.ok) {
            EXPECT_EQ(to_hex(p, n), k.mag);
        }
    }
}

TEST(RbufDecoding, StickyErrorAndScalars)
{
    auto v = from_hex("02 00000007 01");
    rbuf r;
    rb_init(&r, v.data(), v.size());
    EXPECT_EQ(rb_bool(&r), 1);   // any non-zero byte is true
    EXPECT_EQ(rb_u32(&r), 7u);
    EXPECT_EQ(rb_left(&r), 1u);
    EXPECT_EQ(rb_u32(&r), 0u);   // only 1 byte left
    EXPECT_NE(r.err, 0u);
    EXPECT_EQ(rb_left(&r), 0u);
    EXPECT_EQ(rb_u8(&r), 0);     // the last byte stays unreadable once err is set
    EXPECT_EQ(rb_raw(&r, 0), nullptr);
}

TEST(RbufDecoding, CstrNeedsRoomForNulAndRejectsInnerNul)
{
    static const struct { const char *hex; size_t dest; bool ok; } kCases[] = {
        {"0000000a30313233343536373839", 10, false},   // 10 bytes, no room for NUL
        {"0000000a30313233343536373839", 11, true},
        {"00000003610062", 16, false},                 // NUL inside
        {"00000000", 1, true},
        {"00000001", 8, false},                        // cut short
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.hex);
        auto v = from_hex(k.hex);
        rbuf r;
        rb_init(&r, v.data(), v.size());
        char dest[32];
        memset(dest, 'x', sizeof dest);
        int rc = rb_cstr(&r, dest, k.dest);
        EXPECT_EQ(rc == 0, k.ok);
        if (!k.ok) {
            EXPECT_STREQ(dest, "");
            EXPECT_NE(r.err, 0u);
        }
    }
}

TEST(WbufGrowth, CapacityDoublesFrom256AndStopsAtTheLimit)
{
    wbuf b;
    wb_init(&b, 0);
    EXPECT_EQ(b.limit, 67108864u);
    std::vector<uint8_t> big(300, 0x5a);
    wb_put(&b, big.data(), 10);
    EXPECT_EQ(b.cap, 256u);
    wb_free(&b);
    wb_init(&b, 0);
    wb_put(&b, big.data(), 300);
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.len, 300u);
    wb_free(&b);

    // A limit that is not a power of two caps the capacity exactly.
    wb_init(&b, 1000);
    std::vector<uint8_t> k(1000, 1);
    wb_put(&b, k.data(), 600);
    EXPECT_EQ(b.cap, 1000u);
    wb_put(&b, k.data(), 400);
    EXPECT_EQ(b.len, 1000u);
    EXPECT_EQ(b.err, 0u);
    wb_u8(&b, 1);   // one past the limit
    EXPECT_NE(b.err, 0u);
    EXPECT_EQ(b.len, 1000u);
    wb_free(&b);
}

TEST(WbufGrowth, OverLimitWritesNothingAndStaysSticky)
{
    wbuf b;
    wb_init(&b, 0);
    // 67108865 bytes into an empty buffer: refused before any allocation.
    wb_put(&b, "", 67108865);
    EXPECT_NE(b.err, 0u);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.data, nullptr);
    wb_u8(&b, 1);
    wb_u32(&b, 1);
    wb_str(&b, "ab", 2);
    wb_put(&b, "ab", 2);
    wb_mpint(&b, (const uint8_t *)"\x80", 1);
    EXPECT_EQ(b.len, 0u);
    wb_put(&b, nullptr, 0);   // zero bytes: untouched even with err set
    EXPECT_EQ(wb_reserve(&b, 1), -1);
    wb_reset(&b);
    EXPECT_EQ(b.err, 0u);
    wb_u8(&b, 7);
    EXPECT_EQ(hex_of(b), "07");
    wb_free(&b);
}

TEST(WbufGrowth, RefusedStringLeavesNoLengthBehind)
{
    wbuf b;
    wb_init(&b, 8);
    wb_u8(&b, 1);
    wb_str(&b, "abcdef", 6);   // 4 + 6 bytes do not fit in the 7 left
    EXPECT_NE(b.err, 0u);
    EXPECT_EQ(b.len, 1u);
    wb_free(&b);
}

TEST(WbufConsume, DropsFromTheFront)
{
    wbuf b;
    wb_init(&b, 0);
    wb_put(&b, "abcdef", 6);
    wb_consume(&b, 2);
    EXPECT_EQ(std::string((char *)b.data, b.len), "cdef");
    wb_consume(&b, 10);
    EXPECT_EQ(b.len, 0u);
    wb_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.cap, 0u);
}

TEST(NameList, ContainsMatchesWholeElementsOnly)
{
    static const struct { const char *list; const char *name; int want; } kCases[] = {
        {"hmac-sha2-256-etm@openssh.com,hmac-sha2-256", "hmac-sha2-256", 1},
        {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", 0},
        {"", "", 1},
        {"a,,b", "", 1},
        {"a,b,", "", 1},     // trailing comma: an empty last element
        {"a,b", "", 0},
        {"AES128-CTR", "aes128-ctr", 0},
        {"aes128-ctr", "aes128", 0},
        {"x,aes128-ctr", "aes128-ctr", 1},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(std::string(k.list) + " / " + k.name);
        EXPECT_EQ(nl_contains(k.list, strlen(k.list), k.name), k.want);
    }
}

TEST(NameList, PickTakesTheFirstListsOrder)
{
    static const struct {
        const char *first, *second;
        size_t out_size;
        const char *want;   // null: none
    } kCases[] = {
        {"aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr", 64, "aes256-ctr"},
        {"a,,b", "b", 64, "b"},                                   // empty element skipped
        {"aes128-gcm@openssh.com,aes128-ctr", "aes128-gcm@openssh.com,aes128-ctr", 11, "aes128-ctr"},
        {"", "x", 64, nullptr},
        {"x,y", "z", 64, nullptr},
        {"x", "", 64, nullptr},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.first);
        char out[64];
        strcpy(out, "untouched");
        int rc = nl_pick(k.first, strlen(k.first), k.second, strlen(k.second), out, k.out_size);
        if (k.want) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(out, k.want);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(out, "untouched");
        }
    }
    // Elements of 128 bytes or more are skipped whatever the output size.
    std::string longname(128, 'a');
    std::string first = longname + ",b";
    std::string second = longname + ",b";
    char out[512];
    EXPECT_EQ(nl_pick(first.data(), first.size(), second.data(), second.size(), out, sizeof out), 0);
    EXPECT_STREQ(out, "b");
}

}   // namespace
