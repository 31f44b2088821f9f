# Runs at install time (install(SCRIPT)): installs the deployment files whose
# text names installed paths, with those paths made to fit the prefix being
# installed to.
#
# packaging/ holds them as a /usr install needs them: the program at
# /usr/sbin/echo-worker, its options in /etc/default/echo-worker. For another
# prefix P they become P/<sbindir>/echo-worker and P/etc/default/echo-worker.
# The prefix is only known here, not at configure time: `cmake --install
# --prefix P` overrides the configured one.
#
# Set by the install(CODE) before this script: TARNWICK_SOURCE_DIR,
# TARNWICK_BINARY_DIR, TARNWICK_SBINDIR, TARNWICK_SYSTEMD_UNITDIR,
# TARNWICK_DBUS_SERVICEDIR.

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

_tarnwick_dir(_sbin "${TARNWICK_SBINDIR}")
_tarnwick_dir(_unitdir "${TARNWICK_SYSTEMD_UNITDIR}")
_tarnwick_dir(_servicedir "${TARNWICK_DBUS_SERVICEDIR}")

# Each install target gets its own staging directory, so that two installs
# from one build tree at once (to different prefixes) cannot mix their files.
string(MD5 _tag "$ENV{DESTDIR}|${_prefix}")
set(_stage "${TARNWICK_BINARY_DIR}/deploy-files/${_tag}")
file(MAKE_DIRECTORY "${_stage}")

# Installs packaging/<name> into <dest> as <as>, with the paths rewritten.
function(_tarnwick_install_rewritten name dest as)
  file(READ "${TARNWICK_SOURCE_DIR}/packaging/${name}" text)
  string(REPLACE "/usr/sbin/echo-worker" "${_sbin}/echo-worker" text "${text}")
  string(REPLACE "/etc/default/echo-worker" "${_etc}/default/echo-worker" text "${text}")
  file(WRITE "${_stage}/${as}" "${text}")
  file(INSTALL DESTINATION "${dest}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${_stage}/${as}")
endfunction()

_tarnwick_install_rewritten(echo-worker.service "${_unitdir}" echo-worker.service)
_tarnwick_install_rewritten(com.orvane.Tarnwick1.Worker1.echo.service "${_servicedir}"
                            com.orvane.Tarnwick1.Worker1.echo.service)
_tarnwick_install_rewritten(echo-worker.default "${_etc}/default" echo-worker)
