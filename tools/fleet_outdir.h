// --out-dir of korvic-fleet: each host's stdout and stderr in files of their
// own in one folder, named by the host's line and name, made new by every
// run (never written through a link, never over an existing file).
#pragma once
#include <string>

// "NNNN-HOST.EXT": the line number in at least four digits, a dash, the host
// with every byte but ASCII letters, digits, '.' and '-' written as '%' and
// two upper-case hex digits, then ext (".out", ".err"). The line number in
// front keeps every name apart and none starts with a dot.
std::string outdir_name(int line, const std::string &host, const char *ext);

// Opens the folder at path, made (0700) when it does not exist. Its
// descriptor, or -1 with *err = "PATH: reason".
int outdir_open(const std::string &path, std::string *err);

// Creates the file name inside the folder dirfd for writing only, with
// O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC and mode 0600. The descriptor,
// or -1 with errno: EEXIST when the name is taken, whatever it names (a
// link included).
int outdir_create(int dirfd, const std::string &name);

// True when the name is taken in dirfd (a link counts, not followed).
bool outdir_exists(int dirfd, const std::string &name);

// Removes the name from dirfd (a link itself, never what it points at).
// True when it is gone, also when it was not there.
bool outdir_remove(int dirfd, const std::string &name);
