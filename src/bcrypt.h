// bcrypt_pbkdf, the key derivation of OpenSSH's openssh-key-v1 format: the
// PBKDF2-like construction over the bcrypt hash with SHA-512, as published by
// OpenBSD. Everything lives on the caller's stack; no allocation.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr size_t BCRYPT_PBKDF_MAX_KEY = 1024;

// Derives key_len bytes into key. -1, with nothing written, when rounds is 0,
// pass or salt is null, pass_len or salt_len is 0, key is null, or key_len is
// 0 or above 1024; otherwise 0. Every intermediate is wiped.
// Blowfish indexes its S-boxes by secret-derived words, as every bcrypt does;
// the lengths and rounds are public.
int bcrypt_pbkdf(const char *pass, size_t pass_len, const uint8_t *salt, size_t salt_len,
                 uint8_t *key, size_t key_len, uint32_t rounds);
