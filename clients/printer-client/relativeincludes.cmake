# cmake -DCLIENT_DIR=... -P relativeincludes.cmake: fails when a file of the client includes a
# path that climbs out of its folder ("../websocket/link.hpp"). The compiler looks for such an
# include beside the including file before it looks in the include directories, so it would
# reach a higher layer past the staging folders.
file(GLOB_RECURSE files ${CLIENT_DIR}/*.hpp ${CLIENT_DIR}/*.cpp)
set(found "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\.")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH shown ${CLIENT_DIR} ${file})
    string(APPEND found "\n  ${shown}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb out of their folder:${found}")
endif()
