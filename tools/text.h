// Text helpers of the tools: server text made safe for a terminal, and the
// lines of a file read whole.
#pragma once
#include <string>

// s with every byte outside printable ASCII (controls, DEL, bytes of 0x80 and
// above) replaced by '?': method lists, disconnect reasons and refusals reach
// the user's terminal without escape sequences. Null gives "".
std::string text_printable(const char *s);

// The line of text that starts at *pos, without its LF, into *line; *pos
// moves past it. False once *pos is at the end of text.
bool text_next_line(const std::string &text, size_t *pos, std::string *line);
