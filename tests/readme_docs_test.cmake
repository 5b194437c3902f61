# cmake -DSOURCE_DIR=DIR -P readme_docs_test.cmake
#
# Fails, naming them, when a user's document in docs/ (every one but the
# maintainers' design.md) is missing from the README's "What is here", from
# its install table's row of documents, or from the install rules, so that a
# new document cannot be left out of any of the three.

file(GLOB documents RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/docs/*.md")
list(REMOVE_ITEM documents docs/design.md)
list(LENGTH documents count)
if(count EQUAL 0)
  message(FATAL_ERROR "no document in ${SOURCE_DIR}/docs")
endif()

file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "\n## What is here\n" start)
string(FIND "${readme}" "\n## The whole path\n" end)
if(start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "README.md: no section \"What is here\" before \"The whole path\"")
endif()
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${readme}" ${start} ${length} what_is_here)
if(NOT readme MATCHES "\n\\| `share/doc/tarnwick/` \\|([^\n]*)\n")
  message(FATAL_ERROR "README.md: the install table has no row for share/doc/tarnwick/")
endif()
set(install_row "${CMAKE_MATCH_1}")
file(READ "${SOURCE_DIR}/cmake/TarnwickInstall.cmake" install_rules)

set(missing "")
foreach(document IN LISTS documents)
  if(NOT what_is_here MATCHES "\\(${document}\\)")
    list(APPEND missing "${document} (What is here)")
  endif()
  if(NOT install_row MATCHES "\\(${document}\\)")
    list(APPEND missing "${document} (the install table)")
  endif()
  if(NOT install_rules MATCHES "[ \n]${document}\n")
    list(APPEND missing "${document} (cmake/TarnwickInstall.cmake)")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "README.md leaves out:\n  ${listed}")
endif()
message(STATUS "README.md and the install rules list all ${count} documents")
