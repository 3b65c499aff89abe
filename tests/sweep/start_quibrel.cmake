# Starts the program (EXE) in a folder without libraries and fails unless it is still running
# after SECONDS: it found libmorvak-hw through its RUNPATH, started the library, built its
# forms and entered its message loop. The program has no mode that ends by itself, so it is
# then stopped from here.
execute_process(COMMAND ${EXE}
  WORKING_DIRECTORY ${WORKDIR}
  TIMEOUT ${SECONDS}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc MATCHES "timeout")
  message(FATAL_ERROR "${EXE} ended after less than ${SECONDS} s (result ${rc}):\n${out}\n${err}")
endif()
if(err MATCHES "quibrel: ")
  message(FATAL_ERROR "${EXE} reported an error:\n${err}")
endif()
message(STATUS "${EXE} was still running after ${SECONDS} s")
