#pragma once
// One diagnostic line on standard output, tagged by area ("[http] ", "[broker] " ...). Whole lines from any
// thread; never pass a secret.

#include <string_view>

namespace ostrelo::service {

void log_line(std::string_view area, std::string_view text);

} // namespace ostrelo::service
