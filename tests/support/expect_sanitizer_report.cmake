# Runs PROGRAM FAULT and passes only when it ends with a non-zero status and its output holds
# REPORT: the sanitizer saw the fault. cmake -DPROGRAM=... -DFAULT=... -DREPORT=... -P <this file>
execute_process(COMMAND ${PROGRAM} ${FAULT} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(FIND "${output}" "${REPORT}" at)
if(status STREQUAL "0" OR at EQUAL -1)
  message(FATAL_ERROR "${FAULT} went unreported (exit status ${status}, expected \"${REPORT}\"):\n${output}")
endif()
message(STATUS "${FAULT} reported (exit status ${status})")
