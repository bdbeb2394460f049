# One INTERFACE target carries the language level, warnings, defines and sanitizer flags
# for every target of the project.
add_library(ostrelo_options INTERFACE)
target_compile_features(ostrelo_options INTERFACE cxx_std_20)
target_compile_options(ostrelo_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
target_compile_definitions(ostrelo_options INTERFACE
    _GLIBCXX_ASSERTIONS
    QT_NO_KEYWORDS
    QT_USE_QSTRINGBUILDER)
if(OSTRELO_WERROR)
    target_compile_options(ostrelo_options INTERFACE -Werror)
endif()
if(OSTRELO_SANITIZE)
    target_compile_options(ostrelo_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(ostrelo_options INTERFACE -fsanitize=address,undefined)
endif()
