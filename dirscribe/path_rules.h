// What the listing routine makes of the path it is given: whether it is
// refused, and which directory holds the object that it names.
#pragma once

// True when the path climbs above where it starts: it begins with "../",
// is "..", or is longer than 3 characters and holds "/../" or ends with
// "/..". The three-character path "/.." is the root directory and passes.
bool path_is_refused(const char *path);

// The container path of path as a new string for free(): the text before
// the last "/" after trailing "/" and "/." components are cut off; "."
// when no "/" is left, and "/" for a name directly under the root
// directory. nullptr when the string cannot be allocated.
char *container_path(const char *path);
