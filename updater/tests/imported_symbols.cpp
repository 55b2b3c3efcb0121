/*
 * Reads the dynamic symbol table of an ELF file through its section headers, and compares a
 * program's imports with a library's exports. DynamicSymbols reads the whole file and picks the
 * 32-bit or 64-bit layout from the class byte. CheckImportsInterposed uses it on both files and
 * records a test failure for each listed call that the program imports but the library does not
 * define.
 */
#include "imported_symbols.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

template <typename Ehdr, typename Shdr, typename Sym>
static void ReadDynamicSymbols(const std::string &bytes, bool undefined,
                               std::set<std::string> *names) {
  Ehdr header;
  if (bytes.size() < sizeof(header)) return;
  memcpy(&header, bytes.data(), sizeof(header));
  // Sections are found only through the section header table; a file without one, or whose table
  // runs past the end of the bytes, yields no names.
  if (header.e_shoff == 0 || header.e_shoff + (size_t)header.e_shnum * sizeof(Shdr) > bytes.size())
    return;
  std::vector<Shdr> sections(header.e_shnum);
  memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Shdr));
  for (const Shdr &section : sections) {
    // The sh_link of a dynamic symbol section gives the index of its string table; an index out of
    // range skips the section.
    if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) continue;
    const Shdr &strings = sections[section.sh_link];
    // The loop bound keeps every symbol whole inside the section; a trailing partial entry is not
    // read.
    for (size_t at = section.sh_offset; at + sizeof(Sym) <= section.sh_offset + section.sh_size;
         at += sizeof(Sym)) {
      Sym symbol;
      memcpy(&symbol, bytes.data() + at, sizeof(symbol));
      // Name index 0 is the empty name; an offset past the file's end is skipped. The name is read
      // up to its NUL, which at worst is the one that ends the string's buffer.
      if (symbol.st_name == 0 || strings.sh_offset + symbol.st_name >= bytes.size()) continue;
      if ((symbol.st_shndx == SHN_UNDEF) != undefined) continue;
      names->insert(bytes.c_str() + strings.sh_offset + symbol.st_name);
    }
  }
}

std::set<std::string> DynamicSymbols(const std::string &path, bool undefined) {
  std::string bytes = ReadFile(path);
  std::set<std::string> names;
  // Any file not marked 32-bit, a short or unreadable one included, is read with the 64-bit
  // layout, which then finds no names.
  if (bytes.size() > EI_CLASS && bytes[EI_CLASS] == ELFCLASS32)
    ReadDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(bytes, undefined, &names);
  else
    ReadDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(bytes, undefined, &names);
  return names;
}

int CheckImportsInterposed(const std::string &program, const std::string &library,
                           const std::string &libraryName, const char *const *calls,
                           size_t callCount) {
  std::set<std::string> imported = DynamicSymbols(program, true);
  std::set<std::string> interposed = DynamicSymbols(library, false);
  // Every build of the updater opens files through the stream functions.
  if (!imported.count("fopen64") && !imported.count("fopen")) {
    ADD_FAILURE() << "no imports read";
    return -1;
  }
  int checked = 0;
  for (size_t i = 0; i < callCount; ++i) {
    if (!imported.count(calls[i])) continue;
    ++checked;
    EXPECT_TRUE(interposed.count(calls[i])) << "the updater imports " << calls[i] << ", which the "
                                            << libraryName << " does not interpose";
  }
  return checked;
}
