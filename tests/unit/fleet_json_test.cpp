// korvic-fleet's result lines: UTF-8 kept or refused by RFC 3629's rules,
// control characters escaped, output that is not UTF-8 in base64 with its
// flag, a cap that cuts a character, and every line read back whole by a
// strict JSON reader.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fleet_json.h"
#include "fleet_results.h"

namespace {

TEST(FleetJson, Utf8ValidityByRfc3629)
{
    static const struct {
        const char *bytes;
        size_t len;
        bool ok;
        size_t complete;   // when ok
    } kCases[] = {
        {"", 0, true, 0},
        {"plain ascii\n", 12, true, 12},
        {"\xc3\xa9", 2, true, 2},                   // U+00E9
        {"\xe2\x82\xac", 3, true, 3},               // U+20AC
        {"\xf0\x9f\x98\x80", 4, true, 4},           // U+1F600
        {"\xf4\x8f\xbf\xbf", 4, true, 4},           // U+10FFFF, the last
        {"\xef\xbb\xbf", 3, true, 3},               // a byte-order mark is a character
        {"a\xe2\x82", 3, true, 1},                  // cut short: the start of a character
        {"a\xf0\x9f\x98", 4, true, 1},
        {"a\xc3", 2, true, 1},
        {"\x80", 1, false, 0},                      // a continuation byte alone
        {"\xc0\xaf", 2, false, 0},                  // overlong '/'
        {"\xc1\xbf", 2, false, 0},
        {"\xe0\x80\xaf", 3, false, 0},              // overlong, three bytes
        {"\xf0\x80\x80\xaf", 4, false, 0},          // overlong, four bytes
        {"\xed\xa0\x80", 3, false, 0},              // U+D800, a surrogate
        {"\xed\xbf\xbf", 3, false, 0},              // U+DFFF
        {"\xf4\x90\x80\x80", 4, false, 0},          // above U+10FFFF
        {"\xf5\x80\x80\x80", 4, false, 0},
        {"\xff", 1, false, 0},
        {"\xc3\x28", 2, false, 0},                  // the second byte is no continuation
        {"\xe2\x28\xa1", 3, false, 0},
        {"\xe2\x82", 2, true, 0},                   // all of it cut short
        {"\xe2\x82\xac\xe2", 4, true, 3},
        {"ab\xed\xa0", 4, false, 0},                // cut short, but no character starts so
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        size_t complete = 99;
        bool ok = utf8_valid(reinterpret_cast<const uint8_t *>(kCases[i].bytes), kCases[i].len, &complete);
        EXPECT_EQ(ok, kCases[i].ok);
        if (ok) EXPECT_EQ(complete, kCases[i].complete);
    }
}

TEST(FleetJson, StringsEscapeControlsAndKeepUtf8)
{
    static const struct {
        std::string in, out;
    } kCases[] = {
        {"", "\"\""},
        {"hello", "\"hello\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\x1b[31mred", "\"\\u001b[31mred\""},          // a terminal escape reaches nobody's terminal
        {"/ stays", "\"/ stays\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},            // U+2028 is legal in JSON as it is
        // Bytes that are not UTF-8 (a server's text) each become U+FFFD.
        {"a\xffz", "\"a\xef\xbf\xbdz\""},
        {"\xc3", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string out;
        json_str(&out, kCases[i].in);
        EXPECT_EQ(out, kCases[i].out);
        json_value v;
        ASSERT_TRUE(json_parse(out, &v)) << out;   // and it reads back
        size_t whole = 0;
        if (utf8_valid(reinterpret_cast<const uint8_t *>(kCases[i].in.data()), kCases[i].in.size(), &whole) &&
            whole == kCases[i].in.size())
            EXPECT_EQ(v.str, kCases[i].in);
    }
}

// RFC 4648 section 10.
TEST(FleetJson, Base64Vectors)
{
    static const struct {
        const char *in, *out;
    } kCases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : kCases) {
        std::string out;
        base64_append(&out, reinterpret_cast<const uint8_t *>(c.in), strlen(c.in));
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out;
    const uint8_t hi[3] = {0xff, 0xfe, 0xfd};
    base64_append(&out, hi, 3);
    EXPECT_EQ(out, "//79");
}

fleet_result sample()
{
    fleet_result r;
    r.line = 7;
    r.host = "web1.example";
    r.user = "ops";
    r.port = 22;
    r.phase = "done";
    r.exit_status = 0;
    r.kex = "curve25519-sha256";
    r.fingerprint = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
    r.ms_connect = 12;
    r.ms_auth = 3;
    r.ms_command = 40;
    return r;
}

const json_value &member(const json_value &v, const char *key)
{
    static const json_value missing;
    const json_value *m = json_get(v, key);
    EXPECT_NE(m, nullptr) << key;
    return m ? *m : missing;
}

TEST(FleetJson, LineCarriesEveryFieldInOneObject)
{
    fleet_result r = sample();
    r.out.kept = "hello\n";
    r.out.total = 6;
    r.err.kept = "warn\x01\n";
    r.err.total = 6;
    std::string line = fleet_result_line(r);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    json_value v;
    ASSERT_TRUE(json_parse(line, &v)) << line;
    EXPECT_EQ(member(v, "line").num, 7);
    EXPECT_EQ(member(v, "host").str, "web1.example");
    EXPECT_EQ(member(v, "port").num, 22);
    EXPECT_EQ(member(v, "user").str, "ops");
    EXPECT_EQ(member(v, "phase").str, "done");
    EXPECT_EQ(member(v, "exit_status").num, 0);
    EXPECT_EQ(member(v, "signal").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "error").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "stdout").str, "hello\n");
    EXPECT_EQ(member(v, "stdout_binary").b, false);
    EXPECT_EQ(member(v, "stdout_base64").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "stdout_bytes").num, 6);
    EXPECT_EQ(member(v, "stdout_truncated").b, false);
    EXPECT_EQ(member(v, "stdout_file").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "stderr").str, "warn\x01\n");
    EXPECT_EQ(member(v, "kex").str, "curve25519-sha256");
    EXPECT_EQ(member(v, "fingerprint").str, r.fingerprint);
    const json_value &ms = member(v, "ms");
    EXPECT_EQ(member(ms, "connect").num, 12);
    EXPECT_EQ(member(ms, "auth").num, 3);
    EXPECT_EQ(member(ms, "command").num, 40);
    EXPECT_NE(line.find("\"stderr\":\"warn\\u0001\\n\""), std::string::npos) << line;
}

TEST(FleetJson, FailureSignalAndNulls)
{
    fleet_result r = sample();
    r.phase = "connect";
    r.exit_status = -1;
    r.err_code = -3;
    r.err_msg = "connect: refused \"x\"";
    r.kex.clear();
    r.fingerprint.clear();
    r.ms_connect = r.ms_auth = r.ms_command = -1;
    json_value v;
    ASSERT_TRUE(json_parse(fleet_result_line(r), &v));
    EXPECT_EQ(member(v, "exit_status").kind, json_value::J_NULL);
    EXPECT_EQ(member(member(v, "error"), "code").num, -3);
    EXPECT_EQ(member(member(v, "error"), "message").str, "connect: refused \"x\"");
    EXPECT_EQ(member(v, "kex").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "fingerprint").kind, json_value::J_NULL);
    EXPECT_EQ(member(member(v, "ms"), "connect").kind, json_value::J_NULL);

    static const struct {
        int status;
        const char *sig;
    } kSignals[] = {{0, nullptr},    {1, nullptr},    {128, nullptr}, {129, "HUP"}, {130, "INT"},
                    {137, "KILL"},   {139, "SEGV"},   {143, "TERM"},  {144, nullptr}, {255, nullptr}};
    for (const auto &c : kSignals) {
        SCOPED_TRACE(c.status);
        fleet_result s = sample();
        s.exit_status = c.status;
        ASSERT_TRUE(json_parse(fleet_result_line(s), &v));
        EXPECT_EQ(member(v, "exit_status").num, c.status);
        if (c.sig)
            EXPECT_EQ(member(v, "signal").str, c.sig);
        else
            EXPECT_EQ(member(v, "signal").kind, json_value::J_NULL);
    }
}

// Output that is not UTF-8 goes whole in base64 with the flag set; a cap
// that cut a character leaves the text valid without it.
TEST(FleetJson, OutputTextOrBase64)
{
    static const struct {
        std::string kept;
        uint64_t total;
        bool truncated;
        bool binary;
        std::string text;     // when not binary
        const char *base64;   // when binary
    } kCases[] = {
        {"ok\n", 3, false, false, "ok\n", nullptr},
        {std::string("\x00\x01", 2), 2, false, false, std::string("\x00\x01", 2), nullptr},   // NUL is a character
        {"\xff\xfe", 2, false, true, "", "//4="},
        {"ab\xc3", 3, false, true, "", "YWLD"},               // cut short by the command itself
        {"ab\xc3", 9, true, false, "ab", nullptr},            // cut short by the cap: the text ends before
        {"\xe2\x82\xac\xe2\x82", 40, true, false, "\xe2\x82\xac", nullptr},
        {"ab\xc0", 9, true, true, "", "YWLA"},                // cut, but not UTF-8 before the cut either
        {"", 0, false, false, "", nullptr},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        fleet_result r = sample();
        r.out.kept = kCases[i].kept;
        r.out.total = kCases[i].total;
        r.out.truncated = kCases[i].truncated;
        json_value v;
        ASSERT_TRUE(json_parse(fleet_result_line(r), &v));
        EXPECT_EQ(member(v, "stdout_binary").b, kCases[i].binary);
        EXPECT_EQ(member(v, "stdout_truncated").b, kCases[i].truncated);
        EXPECT_EQ(member(v, "stdout_bytes").num, double(kCases[i].total));
        if (kCases[i].binary) {
            EXPECT_EQ(member(v, "stdout").kind, json_value::J_NULL);
            EXPECT_EQ(member(v, "stdout_base64").str, kCases[i].base64);
        } else {
            EXPECT_EQ(member(v, "stdout").str, kCases[i].text);
            EXPECT_EQ(member(v, "stdout_base64").kind, json_value::J_NULL);
        }
    }
}

TEST(FleetJson, OutputInAFileIsNamedNotCarried)
{
    fleet_result r = sample();
    r.out.file = "0007-web1.example.out";
    r.out.total = 5000;
    r.out.truncated = true;
    r.err.file = "0007-web1.example.err";
    json_value v;
    ASSERT_TRUE(json_parse(fleet_result_line(r), &v));
    EXPECT_EQ(member(v, "stdout").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "stdout_binary").b, false);
    EXPECT_EQ(member(v, "stdout_base64").kind, json_value::J_NULL);
    EXPECT_EQ(member(v, "stdout_file").str, "0007-web1.example.out");
    EXPECT_EQ(member(v, "stdout_truncated").b, true);
    EXPECT_EQ(member(v, "stdout_bytes").num, 5000);
    EXPECT_EQ(member(v, "stderr_file").str, "0007-web1.example.err");
}

// Every byte value in the output, in every place: the line stays one valid
// JSON line and gives the bytes back (as text or as base64).
TEST(FleetJson, EveryByteRoundTrips)
{
    for (int b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        fleet_result r = sample();
        r.out.kept = std::string("x") + char(b) + "y";
        r.out.total = 3;
        r.err_code = -6;
        r.err_msg = r.out.kept;   // a server's words in the message
        std::string line = fleet_result_line(r);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        json_value v;
        ASSERT_TRUE(json_parse(line, &v)) << line;
        if (b < 0x80) {
            EXPECT_EQ(member(v, "stdout").str, r.out.kept);
            EXPECT_EQ(member(member(v, "error"), "message").str, r.out.kept);
        } else {
            std::string b64;
            base64_append(&b64, reinterpret_cast<const uint8_t *>(r.out.kept.data()), 3);
            EXPECT_EQ(member(v, "stdout_base64").str, b64);
            EXPECT_EQ(member(member(v, "error"), "message").str, "x\xef\xbf\xbdy");
        }
    }
}

}   // namespace
