// The matching behind qbdiff. The old file's suffixes are sorted once;
// the new file is then walked from the start. At each position the
// longest exact match in the old file is looked up, and it is taken only
// when it beats carrying on with the alignment of the previous match by
// more than kMinimumGain bytes; until then the bytes stay with the
// previous match. Between two matches taken, the previous one is extended
// forwards and the next one backwards as long as at least half of the
// bytes agree, so that bytes changed here and there (addresses in code,
// counters in data) become difference bytes, mostly zeros, rather than
// extra bytes. What neither extension covers goes to the extra block.
#include <divsufsort.h>

#include <cstdlib>
#include <cstring>

#include "archive/big_endian.h"
#include "qbdiff.h"

// Bytes a new match must gain over the previous alignment to be taken.
constexpr int64_t kMinimumGain = 8;

static bool Append(ByteBlock *block, const unsigned char *bytes, size_t length) {
  if (length == 0) return true;
  if (length > block->capacity - block->length) {
    size_t capacity = block->capacity > 0 ? block->capacity : 4096;
    while (length > capacity - block->length) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity *= 2;
    }
    unsigned char *grown = (unsigned char *)realloc(block->bytes, capacity);
    if (!grown) return false;
    block->bytes = grown;
    block->capacity = capacity;
  }
  memcpy(block->bytes + block->length, bytes, length);
  block->length += length;
  return true;
}

static bool AppendTriple(ByteBlock *control, uint32_t x, uint32_t y, int32_t z) {
  unsigned char triple[12];
  WriteBigEndian32(triple, x);
  WriteBigEndian32(triple + 4, y);
  WriteBigEndian32(triple + 8, (uint32_t)z);
  return Append(control, triple, sizeof(triple));
}

// Number of leading bytes the two ranges share.
static int64_t MatchLength(const unsigned char *a, int64_t aLength, const unsigned char *b,
                           int64_t bLength) {
  int64_t limit = aLength < bLength ? aLength : bLength;
  int64_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// The longest prefix of the target found in the old file, and where. The
// binary search finds where the target would sit among the sorted
// suffixes; the longest match is with one of the two suffixes around it.
static int64_t LongestMatch(const saidx_t *suffixes, const unsigned char *oldBytes,
                            int64_t oldLength, const unsigned char *target, int64_t targetLength,
                            int64_t *position) {
  *position = 0;
  if (oldLength == 0) return 0;
  int64_t low = 0, high = oldLength - 1;
  while (high - low > 1) {
    int64_t middle = low + (high - low) / 2;
    int64_t at = suffixes[middle];
    int64_t suffixLength = oldLength - at;
    int64_t common = suffixLength < targetLength ? suffixLength : targetLength;
    int order = memcmp(oldBytes + at, target, (size_t)common);
    // A suffix that is a proper prefix of the target sorts before it.
    if (order == 0 && suffixLength < targetLength) order = -1;
    if (order < 0)
      low = middle;
    else
      high = middle;
  }
  int64_t lowLength =
      MatchLength(oldBytes + suffixes[low], oldLength - suffixes[low], target, targetLength);
  int64_t highLength =
      MatchLength(oldBytes + suffixes[high], oldLength - suffixes[high], target, targetLength);
  if (highLength > lowLength) {
    *position = suffixes[high];
    return highLength;
  }
  *position = suffixes[low];
  return lowLength;
}

namespace {

// The two files and the state of the walk.
struct Walk {
  const unsigned char *oldBytes;
  int64_t oldLength;
  const unsigned char *newBytes;
  int64_t newLength;
  int64_t lastScan;      // start in the new file of the match being extended
  int64_t lastPosition;  // its start in the old file
};

}  // namespace

// Whether the new byte at scan equals the old byte at scan + offset.
static bool AgreesAt(const Walk *walk, int64_t scan, int64_t offset) {
  int64_t at = scan + offset;
  return at >= 0 && at < walk->oldLength && walk->oldBytes[at] == walk->newBytes[scan];
}

// How far the previous match extends forwards from lastScan, stopping
// before scan: the length where agreeing bytes lead disagreeing ones by
// the most.
static int64_t ExtendForwards(const Walk *walk, int64_t scan) {
  int64_t agree = 0, best = 0, length = 0;
  for (int64_t i = 0; walk->lastScan + i < scan && walk->lastPosition + i < walk->oldLength;) {
    if (walk->oldBytes[walk->lastPosition + i] == walk->newBytes[walk->lastScan + i]) ++agree;
    ++i;
    if (agree * 2 - i > best * 2 - length) {
      best = agree;
      length = i;
    }
  }
  return length;
}

// How far the match at (scan, position) extends backwards, not before
// lastScan nor before the start of the old file.
static int64_t ExtendBackwards(const Walk *walk, int64_t scan, int64_t position) {
  int64_t agree = 0, best = 0, length = 0;
  for (int64_t i = 1; scan - i >= walk->lastScan && position - i >= 0; ++i) {
    if (walk->oldBytes[position - i] == walk->newBytes[scan - i]) ++agree;
    if (agree * 2 - i > best * 2 - length) {
      best = agree;
      length = i;
    }
  }
  return length;
}

// When the two extensions overlap in the new file, splits the overlap
// where the bytes agree best with their own side.
static void SplitOverlap(const Walk *walk, int64_t scan, int64_t position, int64_t *forwards,
                         int64_t *backwards) {
  int64_t overlap = (walk->lastScan + *forwards) - (scan - *backwards);
  if (overlap <= 0) return;
  int64_t score = 0, best = 0, keep = 0;
  for (int64_t i = 0; i < overlap; ++i) {
    if (walk->newBytes[walk->lastScan + *forwards - overlap + i] ==
        walk->oldBytes[walk->lastPosition + *forwards - overlap + i])
      ++score;
    if (walk->newBytes[scan - *backwards + i] == walk->oldBytes[position - *backwards + i]) --score;
    if (score > best) {
      best = score;
      keep = i + 1;
    }
  }
  *forwards += keep - overlap;
  *backwards -= keep;
}

// Emits the triple that ends the previous match's stretch at the new
// file's position scan, where the next match starts at position in the
// old file (last: the stretch runs to the end of the new file).
static bool EmitStretch(Walk *walk, int64_t scan, int64_t position, bool last,
                        PatchBlocks *blocks) {
  int64_t forwards = ExtendForwards(walk, scan);
  int64_t backwards = last ? 0 : ExtendBackwards(walk, scan, position);
  SplitOverlap(walk, scan, position, &forwards, &backwards);

  int64_t extraStart = walk->lastScan + forwards;
  int64_t extraLength = (scan - backwards) - extraStart;
  // From lastPosition + forwards to the next match's start; the last
  // triple stays where it ends.
  int64_t move = last ? 0 : (position - backwards) - (walk->lastPosition + forwards);

  unsigned char chunk[4096];
  for (int64_t done = 0; done < forwards;) {
    int64_t count = forwards - done < (int64_t)sizeof(chunk) ? forwards - done : sizeof(chunk);
    for (int64_t i = 0; i < count; ++i)
      chunk[i] = (unsigned char)(walk->newBytes[walk->lastScan + done + i] -
                                 walk->oldBytes[walk->lastPosition + done + i]);
    if (!Append(&blocks->diff, chunk, (size_t)count)) return false;
    done += count;
  }
  if (!Append(&blocks->extra, walk->newBytes + extraStart, (size_t)extraLength)) return false;
  if (!AppendTriple(&blocks->control, (uint32_t)forwards, (uint32_t)extraLength, (int32_t)move))
    return false;

  walk->lastScan = scan - backwards;
  walk->lastPosition = position - backwards;
  return true;
}

// Walks the new file; see the top of the file.
static bool Match(const saidx_t *suffixes, Walk *walk, PatchBlocks *blocks) {
  int64_t scan = 0, length = 0, position = 0;
  // Old position minus new position of the previous match taken.
  int64_t lastOffset = 0;
  while (scan < walk->newLength) {
    // Bytes from scan on that the previous alignment already gets right,
    // over the stretch the current match covers.
    int64_t oldScore = 0;
    scan += length;
    for (int64_t scored = scan; scan < walk->newLength; ++scan) {
      length = LongestMatch(suffixes, walk->oldBytes, walk->oldLength, walk->newBytes + scan,
                            walk->newLength - scan, &position);
      for (; scored < scan + length; ++scored)
        if (AgreesAt(walk, scored, lastOffset)) ++oldScore;
      if ((length == oldScore && length != 0) || length > oldScore + kMinimumGain) break;
      if (AgreesAt(walk, scan, lastOffset)) --oldScore;
    }
    if (length != oldScore || scan == walk->newLength) {
      bool last = scan == walk->newLength;
      if (!EmitStretch(walk, scan, position, last, blocks)) return false;
      lastOffset = position - scan;
    }
  }
  // An empty new file still gets its one triple.
  if (blocks->control.length == 0 && !AppendTriple(&blocks->control, 0, 0, 0)) return false;
  return true;
}

int DiffFiles(const unsigned char *oldBytes, uint64_t oldLength, const unsigned char *newBytes,
              uint64_t newLength, PatchBlocks *blocks) {
  *blocks = PatchBlocks{};
  if (oldLength > kMaxPatchSourceLength || newLength > kMaxPatchResultLength) return -1;

  // The suffixes of the old file in sorted order.
  saidx_t *suffixes = nullptr;
  if (oldLength > 0) {
    if (oldLength > SIZE_MAX / sizeof(saidx_t)) return -1;
    suffixes = (saidx_t *)malloc((size_t)oldLength * sizeof(saidx_t));
    if (!suffixes) return -1;
    if (divsufsort(oldBytes, suffixes, (saidx_t)oldLength) != 0) {
      free(suffixes);
      return -1;
    }
  }

  Walk walk = {oldBytes, (int64_t)oldLength, newBytes, (int64_t)newLength, 0, 0};
  bool done = Match(suffixes, &walk, blocks);
  free(suffixes);
  return done ? 0 : -1;
}

void FreePatchBlocks(PatchBlocks *blocks) {
  free(blocks->control.bytes);
  free(blocks->diff.bytes);
  free(blocks->extra.bytes);
  *blocks = PatchBlocks{};
}
