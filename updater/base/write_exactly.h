// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

// Writes all length bytes, going on after a write that takes fewer or is
// interrupted. False when a write fails or takes nothing (errno set).
bool write_exactly(int fd, const void *bytes, size_t length);
