// Owns the Wayland clipboard from a process of its own, the way a password manager would:
//   wayland_clipboard_owner TEXT [HINT]
// offers TEXT as UTF-8 text and, when HINT is given, HINT as "x-kde-passwordManagerHint", through the
// compositor's data-control protocol (wl-copy offers one type only). Prints "ready" once the selection is
// set and ends when another program takes the clipboard over or the compositor goes away.

#include "wlr-data-control-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// The program is driven by events: main connects and fills this value, and the callbacks reach it
// through their void* data pointer. Registry events supply the seat and the manager, which main
// needs before it can create a source and set the selection. From then on the compositor asks
// on_send for the bytes at each paste, until on_cancelled sets the flag that ends main's loop. The
// callbacks run inside the roundtrip and dispatch calls on main's own thread, so the state needs
// no lock.
struct State {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    std::map<std::string, std::string> offered;
    bool cancelled = false;
};

// Runs once per announced global. The first seat is kept and later ones are ignored. Version 1 is
// requested, which an advertised global of any version can satisfy.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(interface, "wl_seat") == 0 && state->seat == nullptr) {
        state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        state->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

// Owns `fd` and closes it on each path, because the reader takes end of file as the end of the
// text. A type that was not offered therefore gives an empty paste.
void on_send(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
    const auto* state = static_cast<State*>(data);
    const auto found = state->offered.find(mime);
    if (found != state->offered.end()) {
        const std::string& bytes = found->second;
        size_t done = 0;
        while (done < bytes.size()) {
            // A pipe may accept only part of the bytes, so each round continues at `done`.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}

void on_cancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<State*>(data)->cancelled = true;
}

const wl_registry_listener REGISTRY_LISTENER{on_global, on_global_remove};
const zwlr_data_control_source_v1_listener SOURCE_LISTENER{on_send, on_cancelled};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: wayland_clipboard_owner TEXT [HINT]\n", stderr);
        return 2;
    }
    // A reader that closes its end early would otherwise kill the process; now write returns -1
    // and on_send stops.
    std::signal(SIGPIPE, SIG_IGN);
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fputs("wayland_clipboard_owner: no Wayland display\n", stderr);
        return 1;
    }
    State state;
    for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
        state.offered[mime] = argv[1];
    }
    if (argc == 3) {
        state.offered["x-kde-passwordManagerHint"] = argv[2];
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &state);
    // Waits until on_global has seen the globals, so the check below is meaningful.
    wl_display_roundtrip(display);
    if (state.seat == nullptr || state.manager == nullptr) {
        std::fputs("wayland_clipboard_owner: no seat or no data-control\n", stderr);
        return 1;
    }
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(state.manager);
    zwlr_data_control_source_v1_add_listener(source, &SOURCE_LISTENER, &state);
    // A source takes its types before it becomes the selection; offering afterwards is a protocol
    // error.
    for (const auto& [mime, bytes] : state.offered) {
        zwlr_data_control_source_v1_offer(source, mime.c_str());
    }
    zwlr_data_control_device_v1_set_selection(device, source);
    // The compositor has handled set_selection once this returns, so "ready" is not printed too
    // early.
    wl_display_roundtrip(display);
    std::puts("ready");
    std::fflush(stdout);
    while (!state.cancelled && wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
