// Text helpers of the tools.
#include "text.h"

// Splits a text into lines and masks bytes that are not printable ASCII.
bool text_next_line(const std::string &text, size_t *pos, std::string *line)
{
    if (*pos >= text.size()) return false;
    // For "a\n\nb" the calls give "a", "" and "b"; a final LF adds no empty line.
    size_t nl = text.find('\n', *pos);
    *line = text.substr(*pos, nl == std::string::npos ? std::string::npos : nl - *pos);
    *pos = nl == std::string::npos ? text.size() : nl + 1;
    return true;
}

std::string text_printable(const char *s)
{
    std::string out;
    for (; s && *s; s++) {
        unsigned char c = (unsigned char)*s;
        out += c >= 0x20 && c < 0x7F ? (char)c : '?';
    }
    return out;
}
