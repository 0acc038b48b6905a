// Reading korvic-fleet's own result lines back: a strict JSON reader
// (RFC 8259) and --resume's view of an earlier run's output.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// One JSON value. Objects keep their members in order (keys[i] names vals[i]).
struct json_value {
    enum kind_t : uint8_t { J_NULL, J_BOOL, J_NUM, J_STR, J_ARR, J_OBJ };
    kind_t kind = J_NULL;
    bool b = false;
    double num = 0;
    bool integral = false;            // the number was written without fraction or exponent
    std::string str;                  // J_STR: the text, in UTF-8
    std::vector<std::string> keys;    // J_OBJ
    std::vector<json_value> vals;     // J_OBJ: the members' values; J_ARR: the items
};

// Parses text as exactly one JSON value (blanks around it allowed), at most
// 64 levels deep; strings must be valid UTF-8 and escapes whole (a
// surrogate pair for a character above U+FFFF). False on anything else.
bool json_parse(const std::string &text, json_value *out);

// The member key of an object, or null (also when v is no object). With a
// key twice, the last one.
const json_value *json_get(const json_value &v, const char *key);

// An earlier run's final line for one host, as --resume reads it.
struct result_record {
    int line = 0;
    std::string host;
    bool failed = false;     // "error" was not null
    int exit_status = -1;    // -1: null
};

struct results_read {
    std::vector<result_record> records;   // in file order
    int ignored = 0;                      // complete lines that are no result line
    int first_ignored = 0;                // the first of them (1-based), 0 for none
    bool cut_off = false;                 // the last line had no newline: a run stopped while writing it
};

// Reads a results text: each complete line (ended by a newline) that is a
// JSON object with an integer "line" of 1 or more, a string "host", a
// string "phase" and an "error" (null or an object) is a record; other
// complete lines are counted as ignored; a last line without its newline
// never counts.
void results_parse(const std::string &text, results_read *out);

// Reads the file at path as results_parse does; a missing file reads as
// no records. False with *err = "PATH: reason" when it cannot be read.
bool results_load(const std::string &path, results_read *out, std::string *err);
