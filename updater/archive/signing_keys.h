// Key files of archive signing. Each is text: a public key file holds
// lines "ed25519ph-public " and 64 hexadecimal digits, one per key (blank
// lines and lines starting with "#" are skipped); a secret key file holds
// the one line "ed25519ph-secret " and the 64 hexadecimal digits of the
// key's seed. Lines may end in CR LF. The two kinds are told apart by
// their words, so that a secret key is never taken for a public one.
#pragma once
#include <cstddef>

#include "archive/archive_signing.h"

constexpr char kPublicKeyWord[] = "ed25519ph-public";
constexpr char kSecretKeyWord[] = "ed25519ph-secret";
// A public key as hexadecimal digits, with its NUL.
constexpr size_t kPublicKeyTextSize = 2 * kPublicKeySize + 1;

// Makes a new key pair: the secret key file with mode 0600 and the public
// key file, both new (an existing file of either name is never
// overwritten). True, or false with *why set and neither file left.
bool MakeKeyPair(const char *secretPath, const char *publicPath, const char **why);

// Reads up to capacity public keys from the file. Their count (at least
// 1), or -1 with *why set.
int ReadPublicKeys(const char *path, PublicKey *keys, int capacity, const char **why);

// Reads the secret key file. True, or false with *why set; a secret key
// file on which its group or others have any permission is refused, as
// its key may have been copied. The caller wipes the key (WipeSecretKey)
// when done.
bool ReadSecretKey(const char *path, SecretKey *key, const char **why);

void WipeSecretKey(SecretKey *key);

// The key's hexadecimal form, into text of kPublicKeyTextSize bytes.
void FormatPublicKey(const PublicKey *key, char *text);

// The signer's public key that an Ed25519ph entry begins with, as
// hexadecimal digits into text of kPublicKeyTextSize bytes.
void FormatSigner(const SignatureEntry *entry, char *text);

// Reads the 64 hexadecimal digits at text into the key's 32 bytes. False
// for anything but hexadecimal digits.
bool ParsePublicKey(const char *text, PublicKey *key);
