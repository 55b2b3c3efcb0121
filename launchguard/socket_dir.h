// The X socket directory "/tmp/.X11-unix": made when missing, then checked
// to be root's and world-writable with the sticky bit, as the server needs.
#pragma once

// Creates the directory when it does not exist and ends the run unless it
// is a directory owned by user 0 and group 0 with mode exactly 1777.
void PrepareSocketDir();
