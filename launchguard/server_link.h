// The server link "/etc/X11/X": its target text is the server path that
// the launch guard executes.
#pragma once

// Size of the buffer that receives the link's target, terminator included.
constexpr int kServerPathSize = 1024;

// Checks the link and copies its target, terminated, into serverPath
// (kServerPathSize bytes). Ends the run when the link cannot be read, when
// its target does not fit the buffer, when it points back at the wrapper,
// or when the caller may not execute it.
void CheckServerLink(char *serverPath);
