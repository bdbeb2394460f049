# The compiler's warnings, defined once: every target of the project links them, through ostrelo_options
# or, for code that runs inside another program (the broker plugin), on their own.
include(${CMAKE_CURRENT_LIST_DIR}/warnings.cmake)
add_library(ostrelo_warnings INTERFACE)
target_compile_features(ostrelo_warnings INTERFACE cxx_std_20)
target_compile_options(ostrelo_warnings INTERFACE ${OSTRELO_WARNING_FLAGS})
if(OSTRELO_WERROR)
    target_compile_options(ostrelo_warnings INTERFACE -Werror)
endif()

# One INTERFACE target carries the language level, warnings, defines and sanitizer flags
# for every target of the project's own programs.
add_library(ostrelo_options INTERFACE)
target_link_libraries(ostrelo_options INTERFACE ostrelo_warnings)
target_compile_definitions(ostrelo_options INTERFACE
    _GLIBCXX_ASSERTIONS
    QT_NO_KEYWORDS
    QT_USE_QSTRINGBUILDER)
if(OSTRELO_SANITIZE)
    target_compile_options(ostrelo_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(ostrelo_options INTERFACE -fsanitize=address,undefined)
endif()
