# Writes the engine manifest digest as 32 comma-separated byte literals:
# SHA-256 over one line "<path> <sha256 of its content>" per engine source
# file, in the order of the list file.
#   cmake -DROOT=<source root> -DLIST=<file of relative paths> -DOUT=<output> -P manifest_digest.cmake
file(STRINGS "${LIST}" paths)
set(manifest "")
foreach(path IN LISTS paths)
  file(SHA256 "${ROOT}/${path}" hash)
  string(APPEND manifest "${path} ${hash}\n")
endforeach()
string(SHA256 digest "${manifest}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${digest}")
string(STRIP "${bytes}" bytes)
set(content "// Engine manifest digest (generated).\n${bytes}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
