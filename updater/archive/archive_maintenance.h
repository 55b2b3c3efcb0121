// Making and maintaining whole archives: writing an archive from files
// with a product information block, rewriting that block in place, and
// unpacking every item in its stored form below the current directory.
// Only RefreshProductInfo and CreateArchive write messages, to standard
// error; the rest report -1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive_file.h"
#include "archive/product_info.h"

// The largest archive that CreateArchive makes.
constexpr int64_t kMaxArchiveSize = 524288000;
// Most bytes moved by one read and one write while copying.
constexpr int kCopyPieceSize = 4096;
// The index buffer grows in steps of this many bytes.
constexpr size_t kIndexGrowthStep = 4096;
// Mode of the directories made above extracted items (umask applies).
constexpr uint32_t kItemDirectoryMode = 0755;
// The bits of an item's mode word that an extracted file gets: the
// permissions, never set-user-ID, set-group-ID or sticky from an archive.
constexpr uint32_t kItemPermissionBits = 0777;

// Writes a new product information block over the archive's old one, in
// place. Refused for signed archives, for archives without the block and
// for a block that is not 104 bytes long. 0, or -1 after a message.
int RefreshProductInfo(const char *archivePath, const ProductInfo *info);

// Writes an archive of the files, in the order given, each stored byte for
// byte under the path exactly as given, after a product information block.
// 0, or -1 with no archive left behind (also for an empty list, a file that
// is not a regular file or changes size while it is copied, and a result
// larger than kMaxArchiveSize).
int CreateArchive(const char *archivePath, int fileCount, const char *const *filePaths,
                  const ProductInfo *info);

// Appends the whole content of the file at the path to the stream. 0, or
// -1 when the file cannot be opened or read or a write fails.
int CopyFileInto(FILE *stream, const char *path);

// Writes every item's stored bytes, without decompressing, into a file of
// the item's name below the current directory, in bucket order. Stops at
// the first item that fails, keeping what was written. 0 or -1.
int ExtractAllItems(const char *archivePath);

// The item extractor of ExtractAllItems, for ForEachItem: one item, as
// stored, into a file made by CreateItemFile. 0 or -1; a stored length that
// runs past the end of the archive is a failure.
int ExtractStoredItem(ArchiveFile *archive, ArchiveItem *item, void *userData);

// False for a name that begins with "/" or has a ".." component: such an
// item would land outside the folder it is extracted into.
bool IsExtractableItemName(const char *name);

// Creates (truncating) the file for an item of the name below the current
// directory, with the permission bits of the mode word, and the
// directories above it. Symbolic links on the way are never followed, so
// nothing outside the current directory is touched. The descriptor, or -1
// with errno set (EINVAL for a name that IsExtractableItemName refuses).
int CreateItemFile(const char *name, uint32_t mode);

// Creates, with mode 0755, each directory named by the path up to each of
// its "/"; failures (such as existing directories) are ignored.
void MakeParentDirs(const char *path);
