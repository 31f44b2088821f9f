# Runs at install time (install(SCRIPT)): installs the public headers, which
# live in the tree as they are installed (include/tarnwick/...), under
# <includedir>/tarnwick, so that a program includes them as
# <tarnwick/worker/worker.h> with -I<prefix>/include and no name of ours can
# be confused with one of its own. A public header may include only other
# public headers: anything else would be missing from the install.
#
# Set by the install(CODE) before this script: TARNWICK_SOURCE_DIR,
# TARNWICK_INCLUDEDIR (relative to the prefix, or absolute) and
# TARNWICK_PUBLIC_HEADERS (paths relative to the source tree, each under
# include/tarnwick/).

if(IS_ABSOLUTE "${TARNWICK_INCLUDEDIR}")
  set(_dest "${TARNWICK_INCLUDEDIR}/tarnwick")
else()
  set(_dest "${CMAKE_INSTALL_PREFIX}/${TARNWICK_INCLUDEDIR}/tarnwick")
endif()

foreach(_header IN LISTS TARNWICK_PUBLIC_HEADERS)
  file(READ "${TARNWICK_SOURCE_DIR}/${_header}" _text)
  if(_text MATCHES "#include \"(base|echo|internal|ipc|log|testing|worker)/")
    message(FATAL_ERROR "public header ${_header} includes a header that is not installed")
  endif()
  string(REGEX REPLACE "^include/tarnwick/" "" _path "${_header}")
  get_filename_component(_dir "${_path}" DIRECTORY)
  file(INSTALL DESTINATION "${_dest}/${_dir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${TARNWICK_SOURCE_DIR}/${_header}")
endforeach()
