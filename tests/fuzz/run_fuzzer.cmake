# Runs a libFuzzer target for a bounded time on a fresh copy of its seed corpus
# in the build tree; fails when the fuzzer stops on a finding.
# Arguments: FUZZER, SEEDS, WORK, SECONDS and, when the target has one, DICT.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
file(GLOB seeds "${SEEDS}/*")
if(NOT seeds)
  message(FATAL_ERROR "no seed corpus in ${SEEDS}")
endif()
file(COPY ${seeds} DESTINATION "${WORK}/corpus")

set(dict_option)
if(DICT)
  set(dict_option -dict=${DICT})
endif()
execute_process(
  COMMAND "${FUZZER}" "${WORK}/corpus"
          -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=10
          ${dict_option} -print_final_stats=1
          -artifact_prefix=${WORK}/artifacts/
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB findings "${WORK}/artifacts/*")
  message(FATAL_ERROR "fuzzer stopped with ${result}; inputs kept: ${findings}")
endif()
