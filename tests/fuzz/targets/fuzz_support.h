#pragma once

// Small helpers shared by the fuzz targets: a private scratch folder and one HTTP exchange over loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrelo::fuzz {

// Stops the run with a message; libFuzzer keeps the input that got here as a crash artifact.
[[noreturn]] inline void fail(const std::string& message) {
    std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
    std::abort();
}

inline void check(bool condition, const std::string& message) {
    if (!condition)
        fail(message);
}

// A fresh folder for the whole run, in memory when /dev/shm exists (targets that write files sync them).
// Removed when the run ends normally; a run that stops on a finding leaves it for a look.
inline std::filesystem::path scratch_dir(const char* name) {
    static std::vector<std::filesystem::path> made;
    if (made.empty()) {
        std::atexit([] {
            for (const auto& dir : made) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        });
    }
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        fail("cannot create a scratch folder under " + base.string());
    made.emplace_back(pattern);
    return pattern;
}

// Waits until fd is ready for `events`; false when the time is up. libFuzzer's timer interrupts waits
// every few seconds (EINTR), which is no reason to give up.
inline bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        check(ready == 0 || errno == EINTR, std::string("poll() failed: ") + std::strerror(errno));
    }
}

// Sends `request` to 127.0.0.1:port, ends the sending side and returns everything the server sends until it
// closes. A server that neither answers nor closes within `limit` is a finding (a hang).
inline std::string http_exchange(std::uint16_t port, std::string_view request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, std::string("socket() failed: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // An interrupted connect goes on in the background: wait for it and read its outcome.
        int error = errno;
        if (error == EINTR) {
            socklen_t length = sizeof error;
            check(wait_for(fd, POLLOUT, deadline), "connecting to the server on loopback took too long");
            check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0, "getsockopt() failed");
        }
        check(error == 0, std::string("cannot connect to the server on loopback: ") + std::strerror(error));
    }
    // The server may answer and close before it has read everything: a failed send is not a finding.
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[16384];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline))
            fail("the server neither answered nor closed the connection in time");
        const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break; // closed, or reset after answering
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// "HTTP/1.x NNN": the status code of an answer, or -1 when the answer does not start with a status line.
inline int status_of(const std::string& answer) {
    if (answer.size() < 12 || answer.compare(0, 7, "HTTP/1.") != 0 || answer[8] != ' ')
        return -1;
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (answer[i] < '0' || answer[i] > '9')
            return -1;
        code = code * 10 + (answer[i] - '0');
    }
    return code;
}

} // namespace ostrelo::fuzz
