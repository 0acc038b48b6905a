// Authentication of the korvic tools.
#include "auth.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "korvic.h"
#include "say.h"
#include "term.h"
#include "text.h"

constexpr size_t kSecretCap = 258;       // 256 bytes and the NUL fit; one more is "too long"
constexpr int kPromptTries = 3;
constexpr size_t kKeyFileMax = 256 * 1024;

// One line of advice after a key file's message, where one helps.
static void key_advice(const char *err, bool pem, const std::string &path)
{
    if (strstr(err, "check ints differ"))
        say("the passphrase is wrong, or the key file '%s' is damaged", path.c_str());
    else if (pem)
        say("the key is in PEM format: 'ssh-keygen -p -f %s' rewrites it in the OpenSSH format", path.c_str());
    else if (strstr(err, "key type is not") || strstr(err, "unsupported"))
        say("korvic reads Ed25519 and RSA keys only ('ssh-keygen -t ed25519' makes one)");
}

// After a failed authentication: when the server ended the connection, say
// so, with its reason when the message carries one.
static void auth_ended_advice(korvic_session *s)
{
    if (korvic_s_is_connected(s)) return;
    std::string e = text_printable(korvic_last_error());
    size_t colon = e.find(": ");
    // The library's own words for a DISCONNECT add nothing: the server's
    // own words, when it gave any, were printed with the message.
    bool has_reason = colon != std::string::npos && e.compare(0, 12, "auth failed ") != 0 &&
                      e.compare(colon + 2, std::string::npos, "server disconnected") != 0;
    if (has_reason)
        say("the server ended the connection during authentication: %s", e.substr(colon + 2).c_str());
    else
        say("the server ended the connection during authentication");
}

bool auth_read_key(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("cannot read key file '%s': %s", path.c_str(), strerror(errno));
        return false;
    }
    char buf[4096];
    // Room for the largest file taken, so the text never moves: a grown
    // string would free its old copy of the key unwiped.
    text->reserve(kKeyFileMax + sizeof buf);
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            say("cannot read key file '%s': %s", path.c_str(), strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        text->append(buf, (size_t)n);
        if (text->size() > kKeyFileMax) {
            say("key file '%s' is larger than 256 KiB: not an OpenSSH private key", path.c_str());
            ok = false;
            break;
        }
    }
    secret_wipe(buf, sizeof buf);
    close(fd);
    if (ok && text->empty()) {
        say("key file '%s' is empty", path.c_str());
        ok = false;
    }
    return ok;
}

void auth_wipe(std::string *s)
{
    if (!s->empty()) secret_wipe(&(*s)[0], s->size());
    s->clear();
}

// A secret from the environment variable, else from a prompt. *asked tells
// which. False when neither is available or the input is too long.
static bool get_secret(const char *env, const char *prompt, char *buf, size_t cap, bool *asked)
{
    *asked = false;
    const char *v = getenv(env);
    if (v) {
        size_t n = strlen(v);
        if (n + 1 >= cap) {
            say("%s is longer than %zu bytes", env, cap - 2);
            return false;
        }
        memcpy(buf, v, n + 1);
        return true;
    }
    if (!term_interactive()) return false;
    *asked = true;
    // term_read_secret keeps at most its cap - 1 bytes: the same cap - 2 as above.
    if (!term_read_secret(prompt, buf, cap - 1)) {
        say("no input (or longer than %zu bytes)", cap - 2);
        return false;
    }
    return true;
}

bool auth_password_available(void)
{
    return getenv("KORVIC_PASSWORD") != nullptr || term_interactive();
}

bool auth_offers_password(const char *err)
{
    static const char kRefused[] = "auth_key: server refused key (";
    static const char kRefusedSigned[] = "auth_key: server refused signed request (";
    const char *list = nullptr;
    if (err && strncmp(err, kRefused, sizeof kRefused - 1) == 0) list = err + sizeof kRefused - 1;
    if (err && strncmp(err, kRefusedSigned, sizeof kRefusedSigned - 1) == 0) list = err + sizeof kRefusedSigned - 1;
    if (!list) return true;
    std::string methods(list, strcspn(list, ")"));
    std::string padded = "," + methods + ",";
    return padded.find(",password,") != std::string::npos ||
           padded.find(",keyboard-interactive,") != std::string::npos;
}

static int auth_with_password(korvic_session *s, const conn_options &o)
{
    char pw[kSecretCap];
    std::string prompt = o.user + "@" + o.host + "'s password: ";
    int rc = KORVIC_ERR_AUTH;
    for (int attempt = 0; attempt < kPromptTries; attempt++) {
        bool asked = false;
        if (!get_secret("KORVIC_PASSWORD", prompt.c_str(), pw, sizeof pw, &asked)) {
            if (!asked && attempt == 0)
                say("no password: set KORVIC_PASSWORD or run on a terminal");
            secret_wipe(pw, sizeof pw);
            return kExitFail;
        }
        rc = korvic_s_auth_password(s, o.user.c_str(), pw);
        secret_wipe(pw, sizeof pw);
        if (rc == 0) {
            VSAY("authenticated %s with a password", o.user.c_str());
            return 0;
        }
        if (rc != KORVIC_ERR_AUTH || !asked || !korvic_s_is_connected(s)) break;
        say("%s", text_printable(korvic_last_error()).c_str());
    }
    int code = lib_fail(s, "auth_password");
    auth_ended_advice(s);
    return code;
}

int auth_run(korvic_session *s, const conn_options &o, const std::string &key_text)
{
    if (o.keyfile.empty()) return auth_with_password(s, o);

    bool pem = key_text.find("-----BEGIN ") != std::string::npos &&
               key_text.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos;
    int rc = korvic_s_auth_key(s, o.user.c_str(), key_text.c_str(), nullptr);
    if (rc == KORVIC_ERR_KEY && strstr(korvic_last_error(), "key is encrypted: passphrase required")) {
        char pp[kSecretCap];
        std::string prompt = "Enter passphrase for key '" + o.keyfile + "': ";
        for (int attempt = 0; attempt < kPromptTries; attempt++) {
            bool asked = false;
            if (!get_secret("KORVIC_PASSPHRASE", prompt.c_str(), pp, sizeof pp, &asked)) {
                if (!asked && attempt == 0)
                    say("key '%s' is encrypted: set KORVIC_PASSPHRASE or run on a terminal", o.keyfile.c_str());
                secret_wipe(pp, sizeof pp);
                return kExitFail;
            }
            rc = korvic_s_auth_key(s, o.user.c_str(), key_text.c_str(), pp);
            secret_wipe(pp, sizeof pp);
            if (rc != KORVIC_ERR_KEY || !asked) break;
            say("%s", text_printable(korvic_last_error()).c_str());  // wrong passphrase: ask again
        }
    }
    if (rc == 0) {
        VSAY("authenticated %s with key %s", o.user.c_str(), o.keyfile.c_str());
        return 0;
    }
    if (rc == KORVIC_ERR_AUTH && auth_offers_password(korvic_last_error()) && auth_password_available()) {
        VSAY("%s; trying a password", text_printable(korvic_last_error()).c_str());
        return auth_with_password(s, o);
    }
    std::string err = korvic_last_error();
    int code = lib_fail(s, "auth_key");
    if (rc == KORVIC_ERR_KEY)
        key_advice(err.c_str(), pem, o.keyfile);
    else
        auth_ended_advice(s);
    return code;
}
