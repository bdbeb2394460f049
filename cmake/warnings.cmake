# The compiler warnings of every Ostrelo target, in one place: the main build (cmake/options.cmake) and
# the fuzz targets' own project (tests/fuzz/targets) both take them from here.
set(OSTRELO_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
