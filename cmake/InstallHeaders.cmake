# Runs at install time (install(SCRIPT)): installs the public headers under
# <includedir>/tarnwick, so that a program includes them as
# <tarnwick/worker/worker.h> with -I<prefix>/include and no name of ours
# (log/log.h, base/error.h) can be confused with one of its own.
#
# In the source tree the headers include one another as "base/error.h",
# with the tree's root on the include path. The installed copies include one
# another as <tarnwick/base/error.h> instead: a quoted name would be looked
# up on the program's own include path too, and could find its own
# log/log.h before ours.
#
# Set by the install(CODE) before this script: TARNWICK_SOURCE_DIR,
# TARNWICK_BINARY_DIR, TARNWICK_INCLUDEDIR (relative to the prefix, or
# absolute), TARNWICK_PUBLIC_HEADERS (paths relative to the source tree),
# and optionally TARNWICK_OTHER_HEADERS: headers installed by another run of
# this script that the ones installed now may include.

if(IS_ABSOLUTE "${TARNWICK_INCLUDEDIR}")
  set(_dest "${TARNWICK_INCLUDEDIR}/tarnwick")
else()
  set(_dest "${CMAKE_INSTALL_PREFIX}/${TARNWICK_INCLUDEDIR}/tarnwick")
endif()

# Each install gets its own staging directory, as the deployment files do.
string(MD5 _tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(_stage "${TARNWICK_BINARY_DIR}/installed-headers/${_tag}")

foreach(_header IN LISTS TARNWICK_PUBLIC_HEADERS)
  file(READ "${TARNWICK_SOURCE_DIR}/${_header}" _text)
  foreach(_other IN LISTS TARNWICK_PUBLIC_HEADERS TARNWICK_OTHER_HEADERS)
    string(REPLACE "#include \"${_other}\"" "#include <tarnwick/${_other}>" _text "${_text}")
  endforeach()
  # Any other header of the tree would be missing from the install.
  if(_text MATCHES "#include \"(base|internal|ipc|log|testing|worker)/")
    message(FATAL_ERROR "public header ${_header} includes a header that is not installed")
  endif()
  get_filename_component(_dir "${_header}" DIRECTORY)
  file(WRITE "${_stage}/${_header}" "${_text}")
  file(INSTALL DESTINATION "${_dest}/${_dir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${_stage}/${_header}")
endforeach()
