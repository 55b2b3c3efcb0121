// Sizes that the updater's fixed buffers and formats share.
#pragma once

// Size of every path buffer the updater composes, terminator included.
constexpr int kPathBufferSize = 1024;
