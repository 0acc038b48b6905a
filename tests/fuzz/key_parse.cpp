// libFuzzer target: arbitrary key text into the OpenSSH private key reader,
// and arbitrary public-key and signature blobs into the signature check.
// The first byte picks the requested type and the target. No passphrase is
// given, so a protected key stops before bcrypt_pbkdf (up to 4096 rounds would
// spend the run there, not in the parser); the unit tests' mutation run covers
// decryption with small round counts.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "keyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;

    if (mode & 4) {
        std::string text(reinterpret_cast<const char *>(data), size);
        user_key k;
        char msg[256];
        const char *type = (mode & 1) ? "ssh-rsa" : "ssh-ed25519";
        (void)key_parse_private(text.c_str(), type, nullptr, &k, msg, sizeof msg);
        key_free(&k);
        return 0;
    }

    // Split the rest into a key blob, a signature blob and the signed data.
    size_t a = size ? data[0] % (size + 1) : 0;
    size_t b = size > 1 ? data[1] % (size - a + 1) : 0;
    static const char *const kAlgs[] = {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512"};
    (void)key_verify(data, a, kAlgs[mode % 3], data + a, b, data + a + b, size - a - b);
    return 0;
}
