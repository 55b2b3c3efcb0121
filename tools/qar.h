// The archive tool for the people who build updates: one function per
// mode, each returning the program's exit status.
#pragma once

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
// -i: prints the layout and the product information.
int InfoMode(const char *archivePath);
