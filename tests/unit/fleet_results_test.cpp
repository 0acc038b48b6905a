// Reading result lines back for --resume: the strict JSON reader, which
// lines count as a host's final line, and a last line cut off mid-write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet_json.h"
#include "fleet_results.h"
#include "testutil.h"

namespace {

TEST(FleetResults, JsonReaderIsStrict)
{
    static const struct {
        const char *text;
        bool ok;
    } kCases[] = {
        {"{}", true},
        {" {\"a\":1} ", true},
        {"[1,2,[3]]", true},
        {"{\"a\":null,\"b\":true,\"c\":false,\"d\":\"x\",\"e\":-0.5e+3,\"f\":{}}", true},
        {"\"\\u00e9\\ud83d\\ude00\\/\"", true},
        {"0", true},
        {"", false},
        {"{", false},
        {"{\"a\":1,}", false},         // a trailing comma
        {"[1,]", false},
        {"{'a':1}", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1}{", false},         // anything after the value
        {"{\"a\":1} x", false},
        {"01", false},                 // a leading zero
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"1e", false},
        {"NaN", false},
        {"nul", false},
        {"\"a\nb\"", false},           // a raw control character
        {"\"\\x41\"", false},          // no such escape
        {"\"\\u12\"", false},
        {"\"\\ud83d\"", false},        // a high surrogate alone
        {"\"\\ude00\"", false},        // a low surrogate alone
        {"\"\xff\"", false},           // not UTF-8
        {"\"\xed\xa0\x80\"", false},   // an encoded surrogate
        {"\"abc", false},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(kCases[i].text);
        json_value v;
        EXPECT_EQ(json_parse(kCases[i].text, &v), kCases[i].ok);
    }
    json_value v;
    ASSERT_TRUE(json_parse("\"\\u00e9\\ud83d\\ude00\"", &v));
    EXPECT_EQ(v.str, "\xc3\xa9\xf0\x9f\x98\x80");
    std::string deep(65, '[');
    deep += std::string(65, ']');
    EXPECT_FALSE(json_parse(deep, &v)) << "65 levels";
    EXPECT_TRUE(json_parse(deep.substr(1, 128), &v)) << "64 levels";
}

std::string line_of(int line, const char *host, int code, int exit_status)
{
    fleet_result r;
    r.line = line;
    r.host = host;
    r.user = "u";
    r.port = 22;
    r.phase = code ? "connect" : "done";
    r.err_code = code;
    r.err_msg = code ? "connect: refused" : "";
    r.exit_status = exit_status;
    return fleet_result_line(r);
}

TEST(FleetResults, CompleteLinesAreRecordsAndACutOffLastLineIsNot)
{
    std::string full = line_of(9, "web3", 0, 0);
    std::string text = line_of(1, "web1", 0, 0) + line_of(2, "web2", -3, -1) + line_of(4, "web2", 0, 3) +
                       "\n" +                                     // blank lines are nothing
                       full.substr(0, full.size() / 2);           // the run stopped while writing
    results_read rr;
    results_parse(text, &rr);
    ASSERT_EQ(rr.records.size(), 3u);
    EXPECT_EQ(rr.records[0].line, 1);
    EXPECT_EQ(rr.records[0].host, "web1");
    EXPECT_FALSE(rr.records[0].failed);
    EXPECT_EQ(rr.records[0].exit_status, 0);
    EXPECT_EQ(rr.records[1].line, 2);
    EXPECT_TRUE(rr.records[1].failed);
    EXPECT_EQ(rr.records[1].exit_status, -1);
    EXPECT_EQ(rr.records[2].exit_status, 3);
    EXPECT_FALSE(rr.records[2].failed) << "an exit status is no error";
    EXPECT_TRUE(rr.cut_off);
    EXPECT_EQ(rr.ignored, 0);

    // Cut at every length: only whole lines ever count.
    std::string two = line_of(1, "web1", 0, 0) + line_of(2, "web2", 0, 0);
    size_t first_end = two.find('\n') + 1;
    for (size_t n = 0; n <= two.size(); n++) {
        SCOPED_TRACE(n);
        results_parse(two.substr(0, n), &rr);
        size_t want = n < first_end ? 0 : n < two.size() ? 1 : 2;
        EXPECT_EQ(rr.records.size(), want);
        EXPECT_EQ(rr.ignored, 0);
        EXPECT_EQ(rr.cut_off, n != 0 && n != first_end && n != two.size());
    }
}

// A run appended after one that was cut off joins the cut line with its own
// first one: that line is neither host's, and both are run again.
TEST(FleetResults, LinesThatAreNoResultAreCountedAndSkipped)
{
    std::string a = line_of(1, "web1", 0, 0), b = line_of(2, "web2", 0, 0), c = line_of(3, "web3", 0, 0);
    static const char *const kNotResults[] = {
        "not json at all",
        "[1,2]",
        "{\"line\":1}",                                            // no host
        "{\"line\":\"1\",\"host\":\"h\",\"phase\":\"done\",\"error\":null}",
        "{\"line\":1.5,\"host\":\"h\",\"phase\":\"done\",\"error\":null}",
        "{\"line\":0,\"host\":\"h\",\"phase\":\"done\",\"error\":null}",
        "{\"line\":1,\"host\":\"h\",\"phase\":\"done\"}",             // no error
        "{\"line\":1,\"host\":\"h\",\"phase\":\"done\",\"error\":\"x\"}",
        "{\"line\":1,\"host\":\"h\",\"error\":null}",                 // no phase
    };
    for (const char *bad : kNotResults) {
        SCOPED_TRACE(bad);
        results_read rr;
        results_parse(a + bad + "\n" + c, &rr);
        EXPECT_EQ(rr.records.size(), 2u);
        EXPECT_EQ(rr.ignored, 1);
        EXPECT_EQ(rr.first_ignored, 2);
        EXPECT_FALSE(rr.cut_off);
    }
    results_read rr;
    results_parse(a + b.substr(0, 40) + c, &rr);
    ASSERT_EQ(rr.records.size(), 1u);
    EXPECT_EQ(rr.records[0].host, "web1");
    EXPECT_EQ(rr.ignored, 1);
    EXPECT_EQ(rr.first_ignored, 2);
}

// The file is read line by line, in pieces of any size, with the same
// records as the text read whole.
TEST(FleetResults, LoadReadsTheFileAsTheText)
{
    std::string dir = make_temp_dir("fleet-results");
    std::string text;
    fleet_result big;
    big.line = 5;
    big.host = "big";
    big.phase = "done";
    big.exit_status = 0;
    big.out.kept = std::string(300000, '\x01');   // longer than a read, six bytes each once escaped
    big.out.total = big.out.kept.size();
    for (int k = 1; k <= 50; k++) text += line_of(k, "h", k % 7 == 0 ? -10 : 0, k % 7 == 0 ? -1 : k % 5);
    text += fleet_result_line(big);
    text += "{\"line\":60,\"ho";
    write_file(dir + "/results", text);
    results_read whole, loaded;
    results_parse(text, &whole);
    std::string err;
    ASSERT_TRUE(results_load(dir + "/results", &loaded, &err)) << err;
    ASSERT_EQ(loaded.records.size(), 51u);
    ASSERT_EQ(whole.records.size(), loaded.records.size());
    for (size_t k = 0; k < loaded.records.size(); k++) {
        EXPECT_EQ(loaded.records[k].line, whole.records[k].line);
        EXPECT_EQ(loaded.records[k].failed, whole.records[k].failed);
        EXPECT_EQ(loaded.records[k].exit_status, whole.records[k].exit_status);
    }
    EXPECT_EQ(loaded.records.back().host, "big");
    EXPECT_TRUE(loaded.cut_off);
    EXPECT_TRUE(whole.cut_off);
    ASSERT_TRUE(results_load(dir + "/missing", &loaded, &err)) << "a missing file: nothing done yet";
    EXPECT_TRUE(loaded.records.empty());
    EXPECT_FALSE(results_load(dir, &loaded, &err));
    EXPECT_EQ(err, dir + ": Is a directory");
    remove_tree(dir);
}

}   // namespace
