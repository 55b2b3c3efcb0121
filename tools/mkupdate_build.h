// Building an update archive from installation trees.
#pragma once

#include "archive/product_info.h"
#include "tool_exit.h"

// Writes the archive: a complete update of newRoot when oldRoot is null,
// else a partial update that turns oldRoot into newRoot. Its items are
// made by that many worker threads; the archive's bytes do not depend on
// how many. Returns the program's exit status (kExitOk or kExitFailure,
// with a message).
int Build(const char *oldRoot, const char *newRoot, const char *archive, const ProductInfo *info,
          int workers);
