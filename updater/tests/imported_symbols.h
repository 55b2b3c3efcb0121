// What a program imports from shared libraries, and whether a library
// preloaded into it interposes those calls: the tests that preload a shim
// into the updater program count on seeing every call it makes.
#pragma once

#include <cstddef>
#include <set>
#include <string>

// The names of an ELF file's dynamic symbols, undefined (imported) or
// defined (exported), for 32-bit and 64-bit files alike.
std::set<std::string> DynamicSymbols(const std::string &path, bool undefined);

// Fails the test for each of the listed calls that the program imports
// and the library does not define ("the updater imports rename, which
// the <libraryName> does not interpose"). Returns how many of the listed
// calls the program imports, or -1 (a failure too) when its imports could
// not be read.
int CheckImportsInterposed(const std::string &program, const std::string &library,
                           const std::string &libraryName, const char *const *calls,
                           size_t callCount);
