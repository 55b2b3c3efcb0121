// The words and paths of manifest lines: the tokenizer that cuts a line in
// place, and the rules every path an action takes from its line obeys.
// The manifest reader and each action's line parser use them; this file
// includes no action, so that the actions and the reader do not include
// each other.
#pragma once

// In-place tokenizer: skips delimiters, ends the token at the next
// delimiter (overwritten with NUL) and moves the cursor past it. None when
// the text is exhausted; a token that ends the text leaves the cursor null.
char *NextToken(const char *delimiters, char **cursor);

// The next double-quoted path of an action's arguments, which must be
// relative and free of "..". With isDirectory it must end in "/", which
// is removed. None (logged) when it breaks a rule.
char *get_valid_path(char **cursor, bool isDirectory);
