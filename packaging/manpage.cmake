# Makes the manual page printer-client(1) from the operator's guide, docs/operating.md, so that
# the guide is the one text an operator reads, on the web or with `man printer-client`.
#
#   cmake -DGUIDE=docs/operating.md -DCHANGELOG=packaging/changelog -DVERSION=0.1.0
#         -DGO_MD2MAN=/usr/bin/go-md2man [-DGROFF=/usr/bin/groff] -DOUT=printer-client.1
#         -P manpage.cmake
#
# The guide's first line, its title, gives way to the page's title line, which carries the
# version and the date of the newest changelog entry. Its "##" headings become the page's
# sections, upper-cased as manual pages have them, and its "###" headings their subsections.
# With GROFF, a page that groff warns about stops the build.
foreach(var GUIDE CHANGELOG VERSION GO_MD2MAN OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

file(READ ${GUIDE} guide)
if(NOT guide MATCHES "^# [^\n]*\n")
  message(FATAL_ERROR "${GUIDE}: the first line must be the title, '# ...'")
endif()
# groff reads its input as Latin-1, so anything past ASCII would come out garbled.
if(guide MATCHES "([^\t\n -~][^\n]*)")
  message(FATAL_ERROR "${GUIDE}: write ASCII only; this is not: ${CMAKE_MATCH_1}")
endif()
# go-md2man copies text lines as they are, and roff reads a line that starts with "." or "'"
# as a request: such a line would vanish from the page.
if(guide MATCHES "\n *([.'][^\n]*)")
  message(FATAL_ERROR "${GUIDE}: a line starts with \".\" or \"'\", which the manual page "
                      "would take for a request; reflow it: ${CMAKE_MATCH_1}")
endif()

# " -- maintainer <address>  Mon, 14 Dec 2026 07:00:00 +0000" of the newest entry.
file(STRINGS ${CHANGELOG} trailers REGEX "^ -- ")
list(GET trailers 0 newest)
if(NOT newest MATCHES ", ([0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "${CHANGELOG}: no date in the newest entry's trailer line")
endif()
set(date ${CMAKE_MATCH_1})

string(REGEX REPLACE "^# [^\n]*\n"
       "% PRINTER-CLIENT 1 \"${date}\" \"printer-client ${VERSION}\" \"User Commands\"\n"
       guide "${guide}")
file(WRITE ${OUT}.md "${guide}")
execute_process(COMMAND ${GO_MD2MAN} -in ${OUT}.md -out ${OUT}.tmp RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${GUIDE}: ${result}")
endif()

file(READ ${OUT}.tmp page)
string(REGEX MATCHALL "\n\\.SH [^\n]*" headings "${page}")
foreach(heading IN LISTS headings)
  string(TOUPPER "${heading}" upper)
  string(REPLACE "${heading}" "${upper}" page "${page}")
endforeach()
file(WRITE ${OUT}.tmp "${page}")

if(GROFF)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${GROFF} -man -Tutf8 -ww -z ${OUT}.tmp
                  RESULT_VARIABLE result ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff does not render the page made from ${GUIDE} cleanly "
                        "(lines of ${OUT}.tmp):\n${warnings}")
  endif()
endif()
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.md)
