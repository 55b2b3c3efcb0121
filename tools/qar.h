// The archive tool for the people who build updates: one function per
// mode, each returning the program's exit status.
#pragma once

#include "archive/archive_signing.h"
#include "archive/product_info.h"
#include "tool_exit.h"

// Whether the file is an archive that OpenArchive accepts, tested before a
// mode reads or rewrites parts of it; says so on standard error when not.
bool IsReadableArchive(const char *archivePath);

// -c: writes the archive from the files (names relative to the current
// directory), compressing each with bzip2 first when asked. The archive
// path must be absolute.
int CreateMode(const char *archivePath, const ProductInfo *info, bool compress, int fileCount,
               char **files);
// -t: prints mode, stored length and name of each item in index order.
int ListMode(const char *archivePath);
// -x: writes every item below the current directory, as stored or
// decompressed.
int ExtractMode(const char *archivePath, bool decompress);
// -i: prints the layout, the signatures and the product information; with
// checkKeys, whether each signature verifies against the keys.
int InfoMode(const char *archivePath, const PublicKey *keys, int keyCount, bool checkKeys);

// -g: makes a key pair, the secret key file with mode 0600. An existing
// file of either name is never replaced.
int KeygenMode(const char *secretPath, const char *publicPath);
// -S: adds a signature by each key to the archive, which is rewritten
// through a temporary file and replaced whole.
int SignMode(const char *archivePath, const SecretKey *keys, int keyCount);
// -v: checks the signatures against the keys. kExitOk when one by a given
// key verifies, kExitFailure when the archive cannot be read, else the
// result code of what is wrong (49 to 52), after a message.
int VerifyMode(const char *archivePath, const PublicKey *keys, int keyCount);

// Reads every public key of the files into keys, at most capacity of
// them. Their count, or -1 after a message that names the file.
int ReadPublicKeyFiles(const char *const *paths, int count, PublicKey *keys, int capacity);
// Reads the signature entries of the archive into check->area and, with
// checkKeys, checks each against the keys into check->states. False after
// a message when the archive or its signature area cannot be read.
bool ReadSignatures(const char *archivePath, const PublicKey *keys, int keyCount, bool checkKeys,
                    SignatureCheck *check);
// Prints one line for each signature: its number, its algorithm, the
// signer's key for ours, and with withStates what its check found.
void PrintSignatures(const SignatureCheck *check, bool withStates);
