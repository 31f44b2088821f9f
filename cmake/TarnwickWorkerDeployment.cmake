# tarnwick_worker_deployment(): the files that deploy a worker on a system
# bus, generated and installed for one directive, from the same templates
# (deployment/ beside this file) the echo worker's own files come from.
#
#   tarnwick_worker_deployment(TARGET upper-worker DIRECTIVE upper
#     [DESTINATION <dir>]          # where the program goes (default: sbin)
#     [DOCUMENTATION <url>]        # the unit's Documentation=, e.g. man:upper-worker(8)
#     [OPTIONS_FILE <file>]        # the options file's text after its heading
#     [NOTES_FILE <file>]          # what the unit's and policy's comments say of the program
#     [USER <name>])               # the service user (default: tarnwick-<directive>)
#
# For the directive D it installs the program of TARGET and:
#
#   lib/systemd/system/D-worker.service          Type=dbus, runs as tarnwick-D,
#       sandboxed, with a watchdog, a stop timeout, start limits and memory caps
#   lib/sysusers.d/tarnwick-D.conf               the user and group tarnwick-D,
#       and the group tarnwick-dispatch
#   share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.D.conf
#       the bus policy: tarnwick-D owns the name; only root and tarnwick-dispatch
#       call the worker (Dispatch, Cancel, its properties, Introspect, Peer)
#       and receive its signals; only root sets LogLevel; anyone else nothing
#   share/dbus-1/system-services/com.orvane.Tarnwick1.Worker1.D.service
#       D-Bus activation, through D-worker.service where systemd runs the bus
#   etc/default/D-worker (/etc/default/D-worker for the prefix /usr)
#       D_WORKER_OPTS, the program's options, which the unit passes to it
#
# The unit expects what the library's workers do: the bus name taken at
# start (Type=dbus), watchdog pings (WatchdogSec=30s), a stop within 30 s
# (the library's default deadline; TimeoutStopSec=45s), and status 2 for a
# bad option, which it does not restart.
#
# The comments of the unit and the policy speak of any worker on the
# library. NOTES_FILE, a CMake script run inside this function, may add what
# they should say of this worker's program in particular, by setting:
#
#   TARNWICK_NOTE_MESSAGES       what its messages are called where the
#                                comments speak of a flood of them
#                                (default: messages)
#   TARNWICK_NOTE_BAD_OPTION     comment lines (each "# ...", ending in a
#                                newline) after the unit's note on status 2
#   TARNWICK_NOTE_STOP_TIMEOUT   text after "the library's default stop
#                                deadline", e.g. the program's setting for it
#   TARNWICK_NOTE_COROUTINES     text after "handlers written as coroutines"
#   TARNWICK_NOTE_MAX_JOBS       text after the default bound on messages in
#                                progress ("100000 by default")
#   TARNWICK_NOTE_MAX_JOB_MEMORY text after the default bound on the memory
#                                they hold ("256 MiB by default")
#
# Unset, each adds nothing, so that the files name nothing but the worker
# they are for.
#
# The files name installed paths (the program, the options file); they are
# made for the prefix /usr at configure time and rewritten at install time
# for the prefix installed to, so that `cmake --install --prefix` and
# DESTDIR both work. Where the unit, sysusers, policy and activation files
# go is set by the cache variables below, relative to the prefix.

include_guard(GLOBAL)
include(GNUInstallDirs)

set(TARNWICK_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd units go")
set(TARNWICK_SYSUSERSDIR lib/sysusers.d CACHE STRING "Where the sysusers.d files go")
set(TARNWICK_DBUS_POLICYDIR ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d
  CACHE STRING "Where the system bus policies go")
set(TARNWICK_DBUS_SERVICEDIR ${CMAKE_INSTALL_DATADIR}/dbus-1/system-services
  CACHE STRING "Where the system bus activation files go")

set(_TARNWICK_DEPLOYMENT_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(tarnwick_worker_deployment)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "TARGET;DIRECTIVE;DESTINATION;DOCUMENTATION;OPTIONS_FILE;NOTES_FILE;USER" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarnwick_worker_deployment: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT TARGET "${arg_TARGET}")
    message(FATAL_ERROR "tarnwick_worker_deployment: TARGET must name the worker's executable target")
  endif()
  # The library's own rule for a directive (the last element of the bus
  # name and of the object path), which also makes a valid user name,
  # unit name and environment variable.
  if(NOT arg_DIRECTIVE MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "tarnwick_worker_deployment: invalid directive '${arg_DIRECTIVE}' "
      "(ASCII letters, digits and _, not starting with a digit)")
  endif()
  set(user "${arg_USER}")
  if(NOT user)
    set(user "tarnwick-${arg_DIRECTIVE}")
  endif()
  string(LENGTH "${user}" user_length)
  if(user_length GREATER 31 OR NOT user MATCHES "^[A-Za-z_][A-Za-z0-9_-]*$")
    message(FATAL_ERROR "tarnwick_worker_deployment: '${user}' cannot be a user name "
      "(at most 31 letters, digits, _ and -); give one with USER")
  endif()
  set(destination "${arg_DESTINATION}")
  if(NOT destination)
    set(destination "${CMAKE_INSTALL_SBINDIR}")
  endif()
  get_target_property(program "${arg_TARGET}" OUTPUT_NAME)
  if(NOT program)
    set(program "${arg_TARGET}")
  endif()
  set(program "${program}${CMAKE_EXECUTABLE_SUFFIX}")

  # What the templates name, for the prefix /usr.
  set(TARNWICK_DIRECTIVE "${arg_DIRECTIVE}")
  set(TARNWICK_NAME "${arg_DIRECTIVE}-worker")
  set(TARNWICK_UNIT "${TARNWICK_NAME}.service")
  set(TARNWICK_USER "${user}")
  set(TARNWICK_BUS_NAME "com.orvane.Tarnwick1.Worker1.${arg_DIRECTIVE}")
  string(TOUPPER "${arg_DIRECTIVE}_WORKER_OPTS" TARNWICK_OPTIONS_VARIABLE)
  set(TARNWICK_OPTIONS_PATH "/etc/default/${TARNWICK_NAME}")
  if(IS_ABSOLUTE "${destination}")
    set(TARNWICK_PROGRAM_PATH "${destination}/${program}")
  else()
    set(TARNWICK_PROGRAM_PATH "/usr/${destination}/${program}")
  endif()
  set(TARNWICK_DOCUMENTATION_LINE "")
  set(TARNWICK_PROGRAM_REFERENCE "${program}")
  if(arg_DOCUMENTATION)
    set(TARNWICK_DOCUMENTATION_LINE "Documentation=${arg_DOCUMENTATION}\n")
    if(arg_DOCUMENTATION MATCHES "^man:(.+)$")
      set(TARNWICK_PROGRAM_REFERENCE "${CMAKE_MATCH_1}")
    endif()
  endif()
  if(arg_OPTIONS_FILE)
    get_filename_component(options_file "${arg_OPTIONS_FILE}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${options_file}")
    file(READ "${options_file}" TARNWICK_OPTIONS_TEXT)
    # configure_file ends the last line itself.
    string(REGEX REPLACE "\n$" "" TARNWICK_OPTIONS_TEXT "${TARNWICK_OPTIONS_TEXT}")
  else()
    set(TARNWICK_OPTIONS_TEXT
      "#\n# The options of ${program}, as on its command line.\n${TARNWICK_OPTIONS_VARIABLE}=\"\"")
  endif()

  set(TARNWICK_NOTE_MESSAGES "messages")
  foreach(note BAD_OPTION STOP_TIMEOUT COROUTINES MAX_JOBS MAX_JOB_MEMORY)
    set(TARNWICK_NOTE_${note} "")
  endforeach()
  if(arg_NOTES_FILE)
    get_filename_component(notes_file "${arg_NOTES_FILE}" ABSOLUTE)
    include("${notes_file}")
  endif()

  set(templates "${_TARNWICK_DEPLOYMENT_DIR}/deployment")
  set(stage "${CMAKE_CURRENT_BINARY_DIR}/tarnwick-deployment/${arg_DIRECTIVE}")
  configure_file("${templates}/worker.service.in" "${stage}/${TARNWICK_UNIT}" @ONLY)
  configure_file("${templates}/worker.sysusers.in" "${stage}/${user}.conf" @ONLY)
  configure_file("${templates}/worker-policy.conf.in" "${stage}/${TARNWICK_BUS_NAME}.conf" @ONLY)
  configure_file("${templates}/worker-activation.service.in"
    "${stage}/${TARNWICK_BUS_NAME}.service" @ONLY)
  configure_file("${templates}/worker.default.in" "${stage}/${TARNWICK_NAME}" @ONLY)

  install(TARGETS "${arg_TARGET}" RUNTIME DESTINATION "${destination}")
  install(FILES "${stage}/${user}.conf" DESTINATION "${TARNWICK_SYSUSERSDIR}")
  install(FILES "${stage}/${TARNWICK_BUS_NAME}.conf" DESTINATION "${TARNWICK_DBUS_POLICYDIR}")
  # The files that name installed paths, rewritten for the prefix at
  # install time.
  install(CODE "
    set(_tarnwick_stage \"${stage}\")
    set(_tarnwick_program_path \"${TARNWICK_PROGRAM_PATH}\")
    set(_tarnwick_program_dir \"${destination}\")
    set(_tarnwick_program \"${program}\")
    set(_tarnwick_options_path \"${TARNWICK_OPTIONS_PATH}\")
    set(_tarnwick_name \"${TARNWICK_NAME}\")
    set(_tarnwick_unit \"${TARNWICK_UNIT}\")
    set(_tarnwick_activation \"${TARNWICK_BUS_NAME}.service\")
    set(_tarnwick_unitdir \"${TARNWICK_SYSTEMD_UNITDIR}\")
    set(_tarnwick_servicedir \"${TARNWICK_DBUS_SERVICEDIR}\")")
  install(SCRIPT "${_TARNWICK_DEPLOYMENT_DIR}/TarnwickWorkerInstallDeployment.cmake")
endfunction()
