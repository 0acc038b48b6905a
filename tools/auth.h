// Authentication of the korvic tools: the key first (without a passphrase,
// then with one when the key says it is encrypted), then a password when the
// server offers one. Secrets come from KORVIC_PASSPHRASE, KORVIC_PASSWORD or
// a prompt on the terminal, never from the command line, and every copy of
// one is wiped once used.
#pragma once
#include <string>

#include "korvic.h"
#include "options.h"

// Reads the private key file at path into *text, reserved up front so that
// the text never moves (a grown string would free its old copy unwiped).
// False after saying why (unreadable, empty, larger than 256 KiB). The
// caller wipes *text with auth_wipe on every path.
bool auth_read_key(const std::string &path, std::string *text);

// Overwrites *s and empties it.
void auth_wipe(std::string *s);

// True when a password can be had: KORVIC_PASSWORD is set or a terminal can ask.
bool auth_password_available(void);

// True when a refusal of the key ("auth_key: server refused key (METHODS)",
// or "... refused signed request (METHODS)") lists password or
// keyboard-interactive among the methods that can continue; also true for
// any other text, where the list is unknown.
bool auth_offers_password(const char *err);

// Logs o.user in on s, connected to o's server: with key_text, the text of
// o.keyfile, when that is set, else with a password. The caller wipes
// key_text once its last log-in is done (each jump host takes it too).
// 0 on success; else kExitFail after the library's message and a line of
// advice where one helps.
int auth_run(korvic_session *s, const conn_options &o, const std::string &key_text);
