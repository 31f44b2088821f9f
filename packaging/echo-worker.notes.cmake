# What the echo worker's unit and bus policy say of the echo program itself,
# in the places tarnwick_worker_deployment() leaves for it (NOTES_FILE; see
# cmake/TarnwickWorkerDeployment.cmake): its messages are echoes, its jobs
# are coroutines, and its environment names the stop deadline and the bounds.
set(TARNWICK_NOTE_MESSAGES "echoes")
set(TARNWICK_NOTE_BAD_OPTION
  "# (A worker exits with 2 for a bad option, as the echo worker does.)\n")
set(TARNWICK_NOTE_STOP_TIMEOUT "; the echo worker's ECHO_WORKER_STOP_TIMEOUT")
set(TARNWICK_NOTE_COROUTINES ", as the echo jobs are")
set(TARNWICK_NOTE_MAX_JOBS
  ", the echo\n# worker's ECHO_WORKER_MAX_JOBS: about 110 MiB of sleeping echoes")
set(TARNWICK_NOTE_MAX_JOB_MEMORY ", its ECHO_WORKER_MAX_JOB_MEMORY")
