# Run by `cmake --install`: installs the desktop entry with an Exec line for where the
# program now is. Where the bin folder is one every desktop session searches, the bare
# name does; elsewhere (a home folder, /opt/...) the menu could not start the program
# by name, so Exec names it by its full path, quoted as the Desktop Entry Specification
# asks when the path holds a reserved character. Set before this runs:
# IMAGERESIZE_DESKTOP_SOURCE, IMAGERESIZE_DESKTOP_BUILT, IMAGERESIZE_BINDIR, IMAGERESIZE_DATADIR.

if(IS_ABSOLUTE "${IMAGERESIZE_BINDIR}")
  set(bindir "${IMAGERESIZE_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${IMAGERESIZE_BINDIR}")
endif()
cmake_path(NORMAL_PATH bindir)
string(REGEX REPLACE "(.)/$" "\\1" bindir "${bindir}")

if(bindir MATCHES "^(/usr/bin|/usr/local/bin|/bin)$")
  set(exec "imageresize")
else()
  set(exec "${bindir}/imageresize")
  if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    # Inside the quotes ", `, $ and \ take a backslash; the string escaping then doubles
    # every backslash.
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
    string(REPLACE "\\" "\\\\" exec "${exec}")
    set(exec "\"${exec}\"")
  endif()
endif()
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${IMAGERESIZE_DESKTOP_SOURCE}" entry)
# A plain replace: a regular expression's replacement would eat the backslashes.
string(REGEX MATCH "\nExec=[^\n]*" line "${entry}")
string(REPLACE "${line}" "\nExec=${exec}" entry "${entry}")
file(WRITE "${IMAGERESIZE_DESKTOP_BUILT}" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${IMAGERESIZE_DATADIR}/applications" TYPE FILE
     FILES "${IMAGERESIZE_DESKTOP_BUILT}")
