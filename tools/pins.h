// Host-key pins of korvic-exec: one "HOST:PORT SHA256:..." line per server,
// an IPv6 literal written "[HOST]:PORT", in $XDG_CONFIG_HOME/korvic/pins or
// ~/.config/korvic/pins. Blank lines and lines starting with '#' are ignored.
#pragma once
#include <string>
#include <vector>

struct pin_entry {
    std::string host;  // as written, without brackets, lower case
    int port;
    std::string fp;    // "SHA256:" and 43 base64 characters
    int line;          // 1-based line number in the file
};

// Path of the pins file from the environment ($XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config, else the passwd entry's home). Empty when
// no home folder can be found.
std::string pins_path();

// True when fp is "SHA256:" followed by exactly 43 unpadded base64 characters,
// the form ssh-keygen -l prints for a SHA-256 fingerprint.
bool pins_fp_valid(const std::string &fp);

// The file's key for a server: "host:port", or "[host]:port" when host holds a colon.
std::string pins_key(const std::string &host, int port);

// Parses the whole text. On the first malformed line returns false with
// *err = "line N: what is wrong". A second line for the same server with a
// different fingerprint is malformed too.
bool pins_parse(const std::string &text, std::vector<pin_entry> *out, std::string *err);

// The entry for host and port (host compared case-insensitively), or null.
const pin_entry *pins_find(const std::vector<pin_entry> &pins, const std::string &host, int port);

// Loads path. A missing file is an empty list. False with *err on a read
// error or a malformed line ("PATH:N: ...").
bool pins_load(const std::string &path, std::vector<pin_entry> *out, std::string *err);

// Adds a line for host:port to the file at path, creating its folder (0700)
// when needed. The file is rewritten through a temporary file in the same
// folder and a rename, so a crash leaves either the old or the new file;
// the file keeps its permissions (a new one: 0644 less the umask).
// Existing lines are kept byte for byte. False with *err on failure.
bool pins_add(const std::string &path, const std::string &host, int port, const std::string &fp,
              std::string *err);
