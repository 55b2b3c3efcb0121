// The strings file of the progress window: an ini-style text beside the
// program. Lines end at CR or LF; a line whose very first character is '#'
// or ';' is a comment; "[name]" starts a section; "key=value" sets a key
// of the wanted section. Only the blanks at the start of a line are
// skipped: blanks before '=' belong to the key, and the value is
// everything after the first '=' up to the end of the line.
#pragma once

// Each stored value: at most 599 bytes of text and a NUL.
constexpr int kIniValueSize = 600;

// The reader's own result codes, besides RESULT_READ_FAILED (the file
// cannot be opened, positioned or read in full, or is empty).
constexpr int RESULT_INI_KEYS_MISSING = 5;  // a wanted key was not stored
constexpr int RESULT_INI_NO_MEMORY = 10;    // no memory for the file's text

// The section read when none is named.
constexpr const char *kDefaultIniSection = "Strings";

struct WindowStrings {
  char title[kIniValueSize];
  char info[kIniValueSize];
};

// Fills one slot per wanted key from the named section ("Strings" when
// none). keyList holds the names one after another, each ending in a NUL,
// and ends with an empty name. A key given more than once takes its last
// value and counts once. 0 when every wanted key was stored.
int LoadIniKeys(const char *path, const char *keyList, int keyCount, char (*results)[kIniValueSize],
                const char *section);

// Reads "Title" and "Info" from the section "Strings".
int LoadWindowStrings(const char *path, WindowStrings *strings);
