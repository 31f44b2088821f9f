# Runs at install time (install(SCRIPT), from tarnwick_worker_deployment()):
# installs a worker's deployment files whose text names installed paths,
# with those paths made to fit the prefix being installed to.
#
# They were made at configure time as a /usr install needs them: the
# program at /usr/<dir>/<program>, its options in /etc/default/<name>. For
# another prefix P they become P/<dir>/<program> and P/etc/default/<name>.
# The prefix is only known here, not at configure time: `cmake --install
# --prefix P` overrides the configured one.
#
# Set by the install(CODE) before this script: _tarnwick_stage (the files
# made at configure time), _tarnwick_program_path, _tarnwick_program_dir,
# _tarnwick_program, _tarnwick_options_path, _tarnwick_name, _tarnwick_unit,
# _tarnwick_activation, _tarnwick_unitdir, _tarnwick_servicedir.

set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")

# The same rule as GNUInstallDirs: the prefix /usr keeps its configuration
# in /etc, any other prefix in <prefix>/etc.
if(_prefix STREQUAL "/usr")
  set(_etc "/etc")
else()
  set(_etc "${_prefix}/etc")
endif()

function(_tarnwick_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${_prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

_tarnwick_dir(_program_dir "${_tarnwick_program_dir}")
_tarnwick_dir(_unitdir "${_tarnwick_unitdir}")
_tarnwick_dir(_servicedir "${_tarnwick_servicedir}")

# Each install gets its own staging directory, so that two installs from
# one build tree at once (to different prefixes) cannot mix their files.
string(MD5 _tag "$ENV{DESTDIR}|${_prefix}")
set(_stage "${_tarnwick_stage}/${_tag}")
file(MAKE_DIRECTORY "${_stage}")

# Installs the staged file <name> into <dest>, with the paths rewritten.
function(_tarnwick_install_rewritten name dest)
  file(READ "${_tarnwick_stage}/${name}" text)
  string(REPLACE "${_tarnwick_program_path}" "${_program_dir}/${_tarnwick_program}" text "${text}")
  string(REPLACE "${_tarnwick_options_path}" "${_etc}/default/${_tarnwick_name}" text "${text}")
  file(WRITE "${_stage}/${name}" "${text}")
  file(INSTALL DESTINATION "${dest}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${_stage}/${name}")
endfunction()

_tarnwick_install_rewritten("${_tarnwick_unit}" "${_unitdir}")
_tarnwick_install_rewritten("${_tarnwick_activation}" "${_servicedir}")
_tarnwick_install_rewritten("${_tarnwick_name}" "${_etc}/default")
