#include "archive/signing_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/read_whole_file.h"
#include "base/sync_directory.h"
#include "base/write_exactly.h"

// Mode of a new secret key file: its owner's only.
static const mode_t kSecretKeyMode = 0600;
static const mode_t kPublicKeyMode = 0644;
// Permissions of a secret key file that give its group or others access.
static const mode_t kSecretKeyOthersBits = 0077;
// The seed of an Ed25519 key, which the secret key file holds.
static const size_t kSeedSize = 32;
// "ed25519ph-secret " (or "-public "), 64 digits, a newline and a NUL.
static const size_t kKeyLineSize = sizeof(kSecretKeyWord) + 2 * kSeedSize + 2;

static bool ParseHex(const char *text, unsigned char *bytes, size_t size) {
  size_t used = 0;
  return sodium_hex2bin(bytes, size, text, 2 * size, nullptr, &used, nullptr) == 0 && used == size;
}

bool ParsePublicKey(const char *text, PublicKey *key) {
  return ParseHex(text, key->bytes, kPublicKeySize);
}

void FormatPublicKey(const PublicKey *key, char *text) {
  sodium_bin2hex(text, kPublicKeyTextSize, key->bytes, kPublicKeySize);
}

void FormatSigner(const SignatureEntry *entry, char *text) {
  sodium_bin2hex(text, kPublicKeyTextSize, entry->bytes, kPublicKeySize);
}

void WipeSecretKey(SecretKey *key) { sodium_memzero(key->bytes, sizeof(key->bytes)); }

// Creates the file, which must not exist, with the mode, and writes the
// line to the disk. True, or false with no file left.
static bool WriteNewKeyFile(const char *path, mode_t mode, const char *line) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode is the file's even under a looser umask's effect on others.
  bool ok = fchmod(fd, mode) == 0 && write_exactly(fd, line, strlen(line)) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  // The new name is on the disk too before the key is reported made.
  if (ok && fsync_parent_directory(path) != 0) ok = false;
  if (!ok) (void)unlink(path);
  return ok;
}

bool MakeKeyPair(const char *secretPath, const char *publicPath, const char **why) {
  *why = "";
  if (sodium_init() < 0) {
    *why = "the crypto library cannot start";
    return false;
  }
  if (access(publicPath, F_OK) == 0 || errno != ENOENT) {
    *why = "the public key file exists already";
    return false;
  }
  unsigned char seed[kSeedSize], secret[crypto_sign_SECRETKEYBYTES];
  PublicKey publicKey;
  randombytes_buf(seed, sizeof(seed));
  (void)crypto_sign_seed_keypair(publicKey.bytes, secret, seed);

  char line[kKeyLineSize], hex[2 * kSeedSize + 1];
  sodium_bin2hex(hex, sizeof(hex), seed, sizeof(seed));
  snprintf(line, sizeof(line), "%s %s\n", kSecretKeyWord, hex);
  bool ok = WriteNewKeyFile(secretPath, kSecretKeyMode, line);
  if (!ok) *why = "the secret key file cannot be created (an existing one is never replaced)";
  sodium_memzero(line, sizeof(line));
  sodium_memzero(hex, sizeof(hex));
  sodium_memzero(seed, sizeof(seed));
  sodium_memzero(secret, sizeof(secret));
  if (!ok) return false;

  char publicText[kPublicKeyTextSize];
  FormatPublicKey(&publicKey, publicText);
  snprintf(line, sizeof(line), "%s %s\n", kPublicKeyWord, publicText);
  if (!WriteNewKeyFile(publicPath, kPublicKeyMode, line)) {
    *why = "the public key file cannot be created";
    (void)unlink(secretPath);
    return false;
  }
  return true;
}

// The text after "word " at the start of the line, or none.
static const char *AfterWord(const char *line, const char *word) {
  size_t length = strlen(word);
  if (strncmp(line, word, length) != 0 || line[length] != ' ') return nullptr;
  return line + length + 1;
}

// True when the line holds exactly 2 * size hexadecimal digits after the
// word, read into bytes.
static bool ParseKeyLine(const char *line, size_t lineLength, const char *word,
                         unsigned char *bytes, size_t size) {
  const char *digits = AfterWord(line, word);
  if (!digits || (size_t)(line + lineLength - digits) != 2 * size) return false;
  return ParseHex(digits, bytes, size);
}

int ReadPublicKeys(const char *path, PublicKey *keys, int capacity, const char **why) {
  char *text = nullptr;
  size_t length = 0;
  if (read_whole_file(path, &text, &length) != READ_WHOLE_OK) {
    *why = "the public key file cannot be read";
    return -1;
  }
  int count = 0;
  *why = "";
  for (char *line = text; line < text + length && !**why;) {
    char *end = (char *)memchr(line, '\n', (size_t)(text + length - line));
    if (!end) end = text + length;
    size_t lineLength = (size_t)(end - line);
    if (lineLength > 0 && line[lineLength - 1] == '\r') lineLength--;
    if (lineLength == 0 || line[0] == '#') {
      // nothing to read
    } else if (AfterWord(line, kSecretKeyWord)) {
      *why = "the file holds a secret key, not a public one";
    } else if (count == capacity) {
      *why = "the file holds too many public keys";
    } else if (!ParseKeyLine(line, lineLength, kPublicKeyWord, keys[count].bytes, kPublicKeySize)) {
      *why = "the public key file holds a line that is not a public key";
    } else {
      count++;
    }
    line = end + 1;
  }
  // A secret key read by mistake leaves no copy in freed memory.
  sodium_memzero(text, length);
  free(text);
  if (**why) return -1;
  if (count == 0) {
    *why = "the public key file holds no key";
    return -1;
  }
  return count;
}

// Reads the secret key file straight into the buffer, up to its capacity
// (a file that fills it is longer than a key line, and no key file): a
// stdio stream would leave a copy of the key in a buffer of its own that
// is freed without being wiped. The length read and the file's mode, or
// -1.
static ssize_t ReadKeyFile(const char *path, char *buffer, size_t capacity, mode_t *mode) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  *mode = st.st_mode;
  size_t length = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0 ? (ssize_t)length : -1;
    }
    length += (size_t)n;
    if (length == capacity) {
      close(fd);
      return (ssize_t)length;
    }
  }
}

bool ReadSecretKey(const char *path, SecretKey *key, const char **why) {
  *why = "";
  if (sodium_init() < 0) {
    *why = "the crypto library cannot start";
    return false;
  }
  // Room for a CR before the newline.
  char text[kKeyLineSize + 1];
  mode_t mode = 0;
  ssize_t length = ReadKeyFile(path, text, sizeof(text), &mode);
  if (length < 0) {
    sodium_memzero(text, sizeof(text));
    *why = "the secret key file cannot be read";
    return false;
  }
  size_t lineLength = (size_t)length;
  if (lineLength > 0 && text[lineLength - 1] == '\n') lineLength--;
  if (lineLength > 0 && text[lineLength - 1] == '\r') lineLength--;
  unsigned char seed[kSeedSize];
  unsigned char publicKey[kPublicKeySize];
  bool ok = ParseKeyLine(text, lineLength, kSecretKeyWord, seed, sizeof(seed));
  if (!ok) {
    *why = "the file is not a secret key file";
  } else if ((mode & kSecretKeyOthersBits) != 0) {
    // A key that others could read may have been copied: what it signs
    // proves nothing. The mode is what counts, not who runs the tool, so
    // that root is refused as well.
    *why =
        "the secret key file is open to others: its group and others must have no "
        "permission on it (chmod 600)";
    ok = false;
  } else if (crypto_sign_seed_keypair(publicKey, key->bytes, seed) != 0) {
    *why = "the file is not a secret key file";
    ok = false;
  }
  sodium_memzero(seed, sizeof(seed));
  sodium_memzero(text, sizeof(text));
  return ok;
}
