# Writes the source revision into a generated source file at every build; the file is only
# rewritten (and recompiled) when the revision or the modified flag changes.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE VORN_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VORN_REVISION)
  set(VORN_REVISION "unknown")
endif()
if(dirty)
  set(VORN_MODIFIED "true")
else()
  set(VORN_MODIFIED "false")
endif()
configure_file(${SRC}/cmake/revision.cpp.in ${OUT} @ONLY)
