# Fails unless the program's only library search path is the library folder
# beside its own folder ($ORIGIN/../lib): no RPATH, no current folder.
execute_process(COMMAND readelf -d ${EXE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${EXE}")
endif()
if(out MATCHES "\\(RPATH\\)")
  message(FATAL_ERROR "${EXE} carries an RPATH entry")
endif()
if(NOT out MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/\\.\\./lib\\]")
  message(FATAL_ERROR "${EXE}: RUNPATH is not [$ORIGIN/../lib]:\n${out}")
endif()
