# Configures and builds the fuzz targets with clang (cmake -P script, run by the fuzz_build test).
foreach(var SOURCE_DIR BINARY_DIR CXX GENERATOR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "build_targets.cmake needs -D${var}=...")
    endif()
endforeach()
set(launcher)
if(DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$ENV{CMAKE_CXX_COMPILER_LAUNCHER})
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
            -DCMAKE_CXX_COMPILER=${CXX} ${launcher}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring the fuzz targets failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the fuzz targets failed")
endif()
