# Compiles public keys into a program: updater_trusted_keys_source() reads
# a file of public keys (lines "ed25519ph-public <64 hexadecimal digits>";
# blank lines and lines starting with "#" are skipped) when the build is
# configured and writes a source file that defines TrustedKeys() with
# them. An empty file name gives a program without keys. The build is
# configured again when the key file changes.
function(updater_trusted_keys_source keys_file output)
  set(initializers "")
  set(count 0)
  if(NOT keys_file STREQUAL "")
    if(NOT EXISTS "${keys_file}")
      message(FATAL_ERROR "trusted keys: no such file: ${keys_file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keys_file}")
    file(STRINGS "${keys_file}" lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^#")
        continue()
      endif()
      if(NOT line MATCHES "^ed25519ph-public ([0-9a-fA-F]+)$")
        message(FATAL_ERROR "trusted keys: not a public key line in ${keys_file}: only lines "
                            "\"ed25519ph-public\" and 64 hexadecimal digits are taken")
      endif()
      string(LENGTH "${CMAKE_MATCH_1}" digits)
      if(NOT digits EQUAL 64)
        message(FATAL_ERROR "trusted keys: a key of ${digits} digits instead of 64 in ${keys_file}")
      endif()
      string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " bytes "${CMAKE_MATCH_1}")
      string(APPEND initializers "    {{${bytes}}},\n")
      math(EXPR count "${count} + 1")
    endforeach()
    if(count EQUAL 0)
      message(FATAL_ERROR "trusted keys: ${keys_file} holds no key")
    endif()
  endif()
  if(count EQUAL 0)
    set(definition "const PublicKey *TrustedKeys(int *count) {\n  *count = 0;\n  return nullptr;\n}\n")
  else()
    set(definition "static const PublicKey kKeys[] = {\n${initializers}}")
    string(APPEND definition ";\n\nconst PublicKey *TrustedKeys(int *count) {\n")
    string(APPEND definition "  *count = (int)(sizeof(kKeys) / sizeof(kKeys[0]))")
    string(APPEND definition ";\n  return kKeys;\n}\n")
  endif()
  if(keys_file STREQUAL "")
    set(origin "no key file: the program checks no signatures")
  else()
    set(origin "${keys_file}")
  endif()
  file(CONFIGURE OUTPUT "${output}" CONTENT
"// Made when the build was configured, from: ${origin}
#include \"driver/trusted_keys.h\"

@definition@" @ONLY)
endfunction()
