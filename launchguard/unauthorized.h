// What a caller who may not start the X server can still do: run it
// without privileges for one information option.
#pragma once

// Never returns. With exactly one argument that is an information option,
// drops privileges and executes the server path with the unchanged argument
// vector; any other command line is refused.
[[noreturn]] void RunUnauthorized(int argc, char **argv, const char *serverPath);
