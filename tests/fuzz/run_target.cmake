# Runs one libFuzzer target for SECONDS seconds (cmake -P script, run by the fuzz_<target> tests). The seed
# corpus is only read: new inputs go to a fresh WORK_DIR, findings to ARTIFACTS.
foreach(var FUZZER SEEDS WORK_DIR ARTIFACTS SECONDS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "run_target.cmake needs -D${var}=...")
    endif()
endforeach()
get_filename_component(name ${FUZZER} NAME)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR} ${ARTIFACTS})
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=30 -rss_limit_mb=2048 -max_len=20000
            -print_final_stats=1 -artifact_prefix=${ARTIFACTS}/${name}- ${WORK_DIR} ${SEEDS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name} found a problem (exit status ${result}); the input is in ${ARTIFACTS}")
endif()
