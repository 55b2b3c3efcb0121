// Arguments that make the server run without root privileges.
#pragma once

// Drops privileges for every "-config" or "-xf86config" argument and for
// every argument longer than 256 characters; ends the run when dropping
// fails.
void CheckArguments(int argc, char **argv);
