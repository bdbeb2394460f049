#pragma once

// An opt-in monitor of the GUI thread's responsiveness, for benchmarks: with OSTRELO_STALL_PROBE=path in
// the environment, a 10 ms timer on the GUI thread measures the gaps between its ticks and appends one
// line per second to the file: "<seconds since start> <longest gap in that second, ms> <ticks>".
// Without the variable nothing happens.

namespace ostrelo {

// Starts the probe when the variable is set (GUI thread, after the application object exists). The
// program's build links stall_probe.cpp in directly, which calls this from the application's constructor;
// calling it again does nothing.
void install_stall_probe();

} // namespace ostrelo
