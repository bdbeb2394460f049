/*
 * Gives the GUI thread a clipboard backed by a Wayland data-control protocol. A worker thread owns
 * the Wayland connection and polls it together with the pipes that carry text in and out. A
 * selection made by another program is read through a pipe, published under a mutex and announced
 * by a queued signal. Text set here is queued, the worker is woken through an eventfd, and a
 * source is offered that serves the text on request. Lost connections are torn down completely and
 * rebuilt after a growing delay. A separate probe asks a compositor once, on a short-lived
 * connection, which protocol it offers.
 */
#include "ostrelo/clipboard_wayland.h"

#include "ostrelo/diagnostics.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"
#ifdef OSTRELO_HAVE_EXT_DATA_CONTROL
#include "ext-data-control-v1-client-protocol.h"
#endif
#include <wayland-client.h>

#include <QMetaObject>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrelo {

namespace {

using Clock = std::chrono::steady_clock;

// Text formats in the order they are read: UTF-8 text first, Latin-1 (STRING) last.
constexpr std::array TEXT_MIME_PREFERENCE{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
// What our own selection offers; every one of them is served as UTF-8.
constexpr std::array OFFERED_MIMES{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};
// Requested only beside a text format. The selection counts as secret when the content read for
// it, trimmed, is exactly "secret"; offering the format alone is not enough.
constexpr const char* SECRET_HINT_MIME = "x-kde-passwordManagerHint";

// The wait doubles after each failed attempt up to the last value: 1, 2, 4, 8, 16, 30, 30 seconds.
// A successful connection starts it again at the first.
constexpr int FIRST_RETRY_S = 1;
constexpr int LAST_RETRY_S = 30;
// A program that owns the clipboard and never hands its text over must not hold later changes back.
constexpr std::chrono::seconds FETCH_LIMIT{5};
// Size of the stack buffer for one read. A longer text simply takes several passes of the read
// loop.
constexpr int READ_PIECE = 64 * 1024;

QString errno_text(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Turns a deadline into the timeout argument of poll: no deadline gives -1, which waits without
// limit, and a deadline in the past gives 0.
int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    // Rounded up, so that 0.3 ms left becomes 1 and not 0, which would make the caller spin until
    // the deadline. The cap of 60000 keeps the value within an int; a longer wait wakes early and
    // the caller's loop computes the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Sole owner of a file descriptor: moving hands it over and leaves -1 behind, so each descriptor
// is closed once. Any negative value means empty, while 0 is a valid descriptor.
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(FdCloser&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FdCloser& operator=(FdCloser&& other) noexcept {
        // Without this check a self-move would close the descriptor and then keep nothing.
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// A pipe read to its end: one text format or the secret hint of the current selection.
struct PipeRead {
    FdCloser fd;
    QByteArray data;
    // Set together with closing fd, so a finished pipe is no longer polled while its data waits
    // for the other pipe of the fetch.
    bool done = false;
};

// The selection's text being read; replaced as a whole by the next selection.
struct Fetch {
    // Empty when the selection offers no text format or no pipe could be made; the fetch then ends
    // with an empty text.
    std::optional<PipeRead> text;
    // True only when STRING was the format chosen; the other formats are decoded as UTF-8.
    bool latin1 = false;
    std::optional<PipeRead> hint;
    // One limit for both pipes: the text is published only when the hint, if requested, has ended
    // too.
    Clock::time_point deadline;
};

// Our text handed to another program that asked for it.
struct PipeWrite {
    // A negative descriptor marks the write as finished; _write_pipes removes such entries at the
    // end of its round.
    FdCloser fd;
    QByteArray data;
    // Bytes already accepted by the pipe, so the next round goes on from there.
    qsizetype done = 0;
};

} // namespace

// The protocol-specific half: one data-control device on one connection. Both protocols have the same
// requests and events, so one template serves both.
class DataControlSession {
public:
    // Lets Worker hold either protocol's session without being a template itself. The destructor
    // destroys proxies, so it must run while the display is still connected.
    virtual ~DataControlSession() = default;
    virtual void set_selection(const QByteArray& utf8) = 0;
};

// Lives on two threads: the GUI thread uses the public accessors and set_text, everything that
// touches the wl_ objects runs on the worker thread. Fields used by both are atomic or guarded by
// _mutex.
class WaylandClipboard::Worker {
public:
    Worker(WaylandClipboard* owner, QByteArray display_name);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // GUI thread.
    QString text() {
        std::lock_guard lock(_mutex);
        return _text;
    }
    // The flag belongs to the text published with it, so both are compared under one lock. A text
    // that has since been replaced gives false, whatever it was marked before.
    bool secret(const QString& text) {
        std::lock_guard lock(_mutex);
        return _secret && _text == text;
    }
    void set_text(const QString& text);
    bool ready() const { return _ready.load(); }
    QString protocol() {
        std::lock_guard lock(_mutex);
        return _protocol;
    }

    // Worker thread, called by the session's event handlers.
    void selection_cleared();
    void selection_is_own(const QByteArray& utf8);
    void start_fetch(std::optional<PipeRead> text, bool latin1, std::optional<PipeRead> hint);
    void start_write(int fd, const QByteArray& data);
    // Called from inside event dispatch, where the session cannot be destroyed under its own
    // handler. Only the reason is kept; _run sees it after _pump returns and tears the connection
    // down there.
    void session_lost(const QString& why) { _lost_reason = why; }
    // Empties the reason as it hands it over, so one loss is reported once.
    QString take_lost_reason() { return std::exchange(_lost_reason, QString()); }

private:
    void _run() noexcept;
    bool _connect(QString& why);
    // May be called in any state, also after a _connect that failed halfway or when already
    // disconnected.
    void _disconnect();
    // One round of waiting and handling; false when the connection failed.
    bool _pump(std::optional<Clock::time_point> deadline);
    bool _sync(Clock::time_point deadline);
    void _wait_retry(int seconds);
    void _handle_commands();
    void _read_pipes(const std::vector<pollfd>& polled);
    void _write_pipes(const std::vector<pollfd>& polled);
    void _finish_fetch_if_done();
    void _publish(const QString& text, bool secret);
    void _notify_changed();

    // Not owned. It stays valid for the thread because the owner destroys this worker, and thereby
    // joins the thread, before its own QObject base goes away.
    WaylandClipboard* _owner;
    const QByteArray _display_name;
    // An eventfd that interrupts the worker's poll. Its counter stays readable until it is read,
    // so a wake sent just before the worker starts to wait is not lost.
    FdCloser _wake;

    // Shared with the GUI thread.
    std::mutex _mutex;
    QString _text;
    bool _secret = false;
    QString _protocol;
    // UTF-8 texts from set_text, in call order, taken by the worker in _handle_commands and
    // dropped while it waits to reconnect.
    std::deque<QByteArray> _to_set;
    bool _stop = false;
    // True once a selection was published or its fetch timed out; set back to false when an
    // established connection ends.
    std::atomic<bool> _ready{false};
    // Gate for set_text: true only between a completed _connect and the end of that connection.
    std::atomic<bool> _connected{false};

    // Worker thread only.
    wl_display* _display = nullptr;
    wl_registry* _registry = nullptr;
    wl_seat* _seat = nullptr;
    uint32_t _seat_version = 0;
    // Filled by on_global through a pointer given to the registry listener. The numeric names are
    // valid for one connection only, hence the clear in _connect.
    std::map<QByteArray, std::pair<uint32_t, uint32_t>> _globals; // interface -> name, version
    std::unique_ptr<DataControlSession> _session;
    // At most one read at a time. Replacing or resetting it closes its pipes, which abandons a
    // text that is out of date.
    std::optional<Fetch> _fetch;
    std::vector<PipeWrite> _writes;
    QString _lost_reason;

    std::thread _thread; // last: started once everything above exists
};

namespace {

// Binds the generated protocol code of one data-control protocol under common names.
#define OSTRELO_DATA_CONTROL_PROTOCOL(Traits, prefix)                                                                  \
    struct Traits {                                                                                                    \
        using Manager = prefix##_manager_v1;                                                                           \
        using Device = prefix##_device_v1;                                                                             \
        using Source = prefix##_source_v1;                                                                             \
        using Offer = prefix##_offer_v1;                                                                               \
        using DeviceListener = prefix##_device_v1_listener;                                                            \
        using SourceListener = prefix##_source_v1_listener;                                                            \
        using OfferListener = prefix##_offer_v1_listener;                                                              \
        static const wl_interface* manager_interface() { return &prefix##_manager_v1_interface; }                      \
        static const char* name() { return #prefix "_manager_v1"; }                                                    \
        static Device* get_device(Manager* m, wl_seat* seat) { return prefix##_manager_v1_get_data_device(m, seat); }  \
        static Source* create_source(Manager* m) { return prefix##_manager_v1_create_data_source(m); }                 \
        static void destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                                            \
        static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                                              \
        static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                                              \
        static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                                                \
        static void listen(Device* d, const DeviceListener* l, void* data) {                                           \
            prefix##_device_v1_add_listener(d, l, data);                                                               \
        }                                                                                                              \
        static void listen(Source* s, const SourceListener* l, void* data) {                                           \
            prefix##_source_v1_add_listener(s, l, data);                                                               \
        }                                                                                                              \
        static void listen(Offer* o, const OfferListener* l, void* data) {                                             \
            prefix##_offer_v1_add_listener(o, l, data);                                                                \
        }                                                                                                              \
        static void set_selection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }                    \
        static void offer(Source* s, const char* mime) { prefix##_source_v1_offer(s, mime); }                          \
        static void receive(Offer* o, const char* mime, int fd) { prefix##_offer_v1_receive(o, mime, fd); }            \
    }

// Each expansion yields a struct of types and static calls that DataControl takes as P. With this
// prefix, name() returns "zwlr_data_control_manager_v1", the same string the registry announces,
// so it serves as the lookup key in the globals.
OSTRELO_DATA_CONTROL_PROTOCOL(WlrProtocol, zwlr_data_control);
#ifdef OSTRELO_HAVE_EXT_DATA_CONTROL
OSTRELO_DATA_CONTROL_PROTOCOL(ExtProtocol, ext_data_control);
#endif

// A pipe whose write end goes to the selection's owner; the read end is ours, non-blocking.
std::optional<PipeRead> receive_pipe(const std::function<void(int)>& receive) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        print_line(QStringLiteral("[Clipboard] Cannot make a pipe to read the clipboard: ") + errno_text(errno));
        return std::nullopt;
    }
    // Queues the request that passes the write end to the owner. Our own copy has to be closed
    // afterwards: as long as one write end is open here, the read end never reports the end of the
    // text and the fetch would run into its deadline.
    receive(fds[1]);
    ::close(fds[1]); // the request carries a duplicate
    PipeRead read;
    read.fd = FdCloser(fds[0]);
    return read;
}

// Tracks the compositor's offers and our own sources, and turns their events into calls on Worker.
// The static handlers get this object as their data pointer and run on the worker thread while
// events are dispatched, so the maps need no lock.
template <class P> class DataControl final : public DataControlSession {
public:
    // Takes ownership of the manager, which the destructor destroys; the seat remains the
    // caller's. The listener is attached before any further dispatch, so the first selection
    // announced is not missed.
    DataControl(WaylandClipboard::Worker& worker, typename P::Manager* manager, wl_seat* seat)
        : _worker(worker), _manager(manager), _device(P::get_device(manager, seat)) {
        P::listen(_device, &DEVICE_LISTENER, this);
    }
    ~DataControl() override {
        for (auto& [offer, mimes] : _offers) {
            P::destroy(offer);
        }
        for (auto& [source, text] : _sources) {
            P::destroy(source);
        }
        // Null when on_finished has already destroyed the device.
        if (_device != nullptr) {
            P::destroy(_device);
        }
        P::destroy(_manager);
    }
    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    // Makes a new source for each text. Nothing is sent to other programs yet: the text waits in
    // _sources until on_send asks for it.
    void set_selection(const QByteArray& utf8) override {
        if (_device == nullptr) {
            return;
        }
        typename P::Source* source = P::create_source(_manager);
        P::listen(source, &SOURCE_LISTENER, this);
        // The formats must all be offered before the source becomes the selection; the protocol
        // does not accept additions afterwards.
        for (const char* mime : OFFERED_MIMES) {
            P::offer(source, mime);
        }
        // Stored before the request goes out, so that on_send finds the text however soon somebody
        // pastes.
        _sources.emplace(source, utf8);
        _own = source; // the previous source of ours is cancelled by the compositor
        P::set_selection(_device, source);
    }

private:
    // Destroys an offer only if it is still in the map, which makes a null or already forgotten
    // offer harmless and prevents a second destroy.
    void _forget_offer(typename P::Offer* offer) {
        if (offer != nullptr && _offers.erase(offer) > 0) {
            P::destroy(offer);
        }
    }

    // An offer is announced first, its formats follow one by one through on_offer_mime, and only
    // then does a selection event name it. The listener must be attached here or those formats
    // would be lost.
    static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) noexcept {
        auto* self = static_cast<DataControl*>(data);
        self->_offers.emplace(offer, std::vector<QByteArray>());
        P::listen(offer, &OFFER_LISTENER, self);
    }

    static void on_offer_mime(void* data, typename P::Offer* offer, const char* mime) noexcept {
        auto* self = static_cast<DataControl*>(data);
        if (auto found = self->_offers.find(offer); found != self->_offers.end()) {
            found->second.emplace_back(mime);
        }
    }

    // Handles a change of the clipboard: drops the previous offer, then reports an empty
    // selection, our own text, or a new fetch to the worker. A pipe already requested from the old
    // offer does not depend on the offer object.
    static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) noexcept {
        auto* self = static_cast<DataControl*>(data);
        // The same offer may be announced again; destroying it then would leave _selection
        // pointing at a dead proxy.
        if (self->_selection != offer) {
            self->_forget_offer(self->_selection);
        }
        self->_selection = offer;
        if (offer == nullptr) {
            self->_worker.selection_cleared();
            return;
        }
        if (self->_own != nullptr) {
            // Our source is still the selection (another program's copy cancels it first), so this offer is
            // our own text coming back: no need to read it through a pipe.
            const auto own = self->_sources.find(self->_own);
            self->_worker.selection_is_own(own != self->_sources.end() ? own->second : QByteArray());
            return;
        }
        const std::vector<QByteArray>& mimes = self->_offers[offer];
        const auto offered = [&mimes](const char* wanted) {
            return std::find_if(mimes.begin(), mimes.end(), [wanted](const QByteArray& mime) {
                       return mime.compare(wanted, Qt::CaseInsensitive) == 0;
                   }) != mimes.end();
        };
        std::optional<PipeRead> text;
        bool latin1 = false;
        // The first preferred format that is offered wins, whatever the order of the offer. With
        // "STRING", "text/html" and "TEXT" offered, TEXT is read and decoded as UTF-8; with STRING
        // alone, latin1 becomes true.
        for (const char* mime : TEXT_MIME_PREFERENCE) {
            if (offered(mime)) {
                text = receive_pipe([offer, mime](int fd) { P::receive(offer, mime, fd); });
                latin1 = std::strcmp(mime, "STRING") == 0;
                break;
            }
        }
        std::optional<PipeRead> hint;
        if (text && offered(SECRET_HINT_MIME)) {
            hint = receive_pipe([offer](int fd) { P::receive(offer, SECRET_HINT_MIME, fd); });
        }
        // Called even when no text format was found: the fetch then completes at once and
        // publishes an empty text, so that an image copied elsewhere replaces the old text.
        self->_worker.start_fetch(std::move(text), latin1, std::move(hint));
    }

    // The device is of no use after this event. Clearing the pointer makes set_selection do
    // nothing and keeps the destructor from destroying it twice, until _run reconnects.
    static void on_finished(void* data, typename P::Device* device) noexcept {
        auto* self = static_cast<DataControl*>(data);
        P::destroy(device);
        self->_device = nullptr;
        self->_worker.session_lost(QStringLiteral("the seat went away"));
    }

    static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) noexcept {
        // Only the clipboard is synchronised; the primary selection's offers are dropped at once.
        auto* self = static_cast<DataControl*>(data);
        // Guards the clipboard's current offer, which must live until the next selection event
        // replaces it.
        if (offer != self->_selection) {
            self->_forget_offer(offer);
        }
    }

    // Another program is pasting our text. The descriptor belongs to us from here on: it is closed
    // at once for an unknown source, or passed to start_write. The requested format is ignored
    // because the bytes are the same for all.
    static void on_send(void* data, typename P::Source* source, const char*, int32_t fd) noexcept {
        auto* self = static_cast<DataControl*>(data);
        const auto found = self->_sources.find(source);
        if (found == self->_sources.end()) {
            ::close(fd);
            return;
        }
        self->_worker.start_write(fd, found->second);
    }

    // The source lost the selection. A paste still being written is unaffected, since its
    // PipeWrite holds its own copy of the text.
    static void on_cancelled(void* data, typename P::Source* source) noexcept {
        auto* self = static_cast<DataControl*>(data);
        // When we replace our own selection, _own already names the newer source by the time the
        // older one is cancelled, and must then be kept.
        if (self->_own == source) {
            self->_own = nullptr;
        }
        self->_sources.erase(source);
        P::destroy(source);
    }

    static constexpr typename P::DeviceListener DEVICE_LISTENER{
        .data_offer = on_data_offer,
        .selection = on_selection,
        .finished = on_finished,
        .primary_selection = on_primary_selection,
    };
    static constexpr typename P::SourceListener SOURCE_LISTENER{
        .send = on_send,
        .cancelled = on_cancelled,
    };
    static constexpr typename P::OfferListener OFFER_LISTENER{
        .offer = on_offer_mime,
    };

    WaylandClipboard::Worker& _worker;
    typename P::Manager* _manager;
    typename P::Device* _device;
    // Offers not yet destroyed, with the formats announced for each.
    std::map<typename P::Offer*, std::vector<QByteArray>> _offers;
    typename P::Offer* _selection = nullptr;
    std::map<typename P::Source*, QByteArray> _sources; // ours that are not cancelled yet, with their text
    typename P::Source* _own = nullptr;                 // ours that is the selection, as far as we know
};

// Records what the compositor offers, keyed by interface. try_emplace leaves an existing entry
// alone, so a second announcement of the same interface is ignored.
void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) noexcept {
    auto* globals = static_cast<std::map<QByteArray, std::pair<uint32_t, uint32_t>>*>(data);
    globals->try_emplace(QByteArray(interface), name, version); // the first seat is the one used
}

// Needed to fill the listener. Removals are not tracked; the loss of the seat in use arrives
// through the device's finished event.
void on_global_remove(void*, wl_registry*, uint32_t) noexcept {}

constexpr wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

void on_sync_done(void* data, wl_callback*, uint32_t) noexcept {
    *static_cast<bool*>(data) = true;
}

constexpr wl_callback_listener SYNC_LISTENER{.done = on_sync_done};

// The interface this build would use among `globals`, best first.
QString pick_protocol(const std::map<QByteArray, std::pair<uint32_t, uint32_t>>& globals) {
#ifdef OSTRELO_HAVE_EXT_DATA_CONTROL
    // The ext protocol is preferred when this build has it and the compositor offers both.
    if (globals.count(ExtProtocol::name()) > 0) {
        return QString::fromLatin1(ExtProtocol::name());
    }
#endif
    if (globals.count(WlrProtocol::name()) > 0) {
        return QString::fromLatin1(WlrProtocol::name());
    }
    return {};
}

// A null name makes wl_display_connect choose by WAYLAND_DISPLAY itself; an empty string would be
// taken as a name.
const char* display_arg(const QByteArray& name) {
    return name.isEmpty() ? nullptr : name.constData();
}

} // namespace

// The display name is settled here on the constructing thread, so later reconnects go to the same
// compositor even if the environment changes.
WaylandClipboard::Worker::Worker(WaylandClipboard* owner, QByteArray display_name)
    : _owner(owner), _display_name(display_name.isEmpty() ? qgetenv("WAYLAND_DISPLAY") : std::move(display_name)),
      _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    _thread = std::thread([this] { _run(); });
}

// Stops and joins the thread; it must not be called from the worker itself. The flag is set before
// the wake, so the woken loop is sure to see it. Waits for the compositor and for a retry end
// early the same way.
WaylandClipboard::Worker::~Worker() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake.fd, &one, sizeof one);
    _thread.join();
}

// Without a connection the text is refused and the stored text stays as it was. Otherwise text()
// returns the new text immediately, while changed() follows only when the compositor announces the
// selection back.
void WaylandClipboard::Worker::set_text(const QString& text) {
    if (!_connected.load()) {
        print_line(
            QStringLiteral("[Clipboard] Not connected to the Wayland compositor: text not put on the clipboard"));
        return;
    }
    {
        std::lock_guard lock(_mutex);
        // Read back at once like any clipboard; the worker confirms it when the compositor answers.
        _text = text;
        _secret = false;
        _to_set.push_back(text.toUtf8());
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake.fd, &one, sizeof one);
}

// Thread body: connect, pump until stop or failure, tear down, wait, repeat. Exceptions end here,
// because one that left a noexcept thread function would terminate the process.
void WaylandClipboard::Worker::_run() noexcept {
    try {
        // A reader that closes its pipe early must not end the process: SIGPIPE stays pending on this
        // thread and is taken back after each such write.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        int retry_s = FIRST_RETRY_S;
        bool was_connected = false;
        for (;;) {
            {
                std::lock_guard lock(_mutex);
                if (_stop) {
                    break;
                }
            }
            QString why;
            if (!_connect(why)) {
                // A failed _connect leaves whatever it had created, so this cleans up before the
                // next attempt.
                _disconnect();
                {
                    std::lock_guard lock(_mutex);
                    if (_stop) {
                        break;
                    }
                }
                print_line(QStringLiteral("[Clipboard] Wayland compositor not reachable (%1); next attempt in %2 s")
                               .arg(why)
                               .arg(retry_s));
                _wait_retry(retry_s);
                retry_s = std::min(retry_s * 2, LAST_RETRY_S);
                continue;
            }
            if (was_connected) {
                print_line(QStringLiteral("[Clipboard] Wayland connection back; clipboard watched through ") +
                           protocol());
            }
            was_connected = true;
            retry_s = FIRST_RETRY_S;
            _connected = true;
            bool failed = false;
            for (;;) {
                {
                    std::lock_guard lock(_mutex);
                    if (_stop) {
                        break;
                    }
                }
                // Without a fetch the wait has no limit; the eventfd is then what brings _stop and
                // new texts to the loop's notice.
                if (!_pump(_fetch ? std::optional(_fetch->deadline) : std::nullopt)) {
                    failed = true;
                    break;
                }
                if (const QString lost = take_lost_reason(); !lost.isEmpty()) {
                    why = lost;
                    failed = true;
                    break;
                }
            }
            // Must come before _disconnect, which clears the display that holds the error code. A
            // reason given by the session takes precedence.
            if (failed && why.isEmpty()) {
                const int code = wl_display_get_error(_display);
                why = code != 0 ? errno_text(code) : QStringLiteral("connection closed");
            }
            // Cleared first, so set_text stops accepting texts before the session goes away.
            _connected = false;
            _ready = false;
            _disconnect();
            if (!failed) {
                break;
            }
            print_line(
                QStringLiteral("[Clipboard] Wayland connection lost (%1); reconnecting in %2 s").arg(why).arg(retry_s));
            _wait_retry(retry_s);
            retry_s = std::min(retry_s * 2, LAST_RETRY_S);
        }
        _disconnect();
    } catch (const std::exception& failure) {
        print_line(QStringLiteral("[Clipboard] Wayland clipboard stopped: ") + QString::fromUtf8(failure.what()));
    } catch (...) {
        print_line(QStringLiteral("[Clipboard] Wayland clipboard stopped"));
    }
}

// Sets up the display, registry, seat and session in two round trips. On false, why is filled in
// and the objects made so far are left for the caller's _disconnect.
bool WaylandClipboard::Worker::_connect(QString& why) {
    _display = wl_display_connect(display_arg(_display_name));
    if (_display == nullptr) {
        why = errno_text(errno);
        return false;
    }
    _globals.clear();
    _registry = wl_display_get_registry(_display);
    wl_registry_add_listener(_registry, &REGISTRY_LISTENER, &_globals);
    // The compositor answers requests in order, so once this returns true every global existing at
    // the time has been recorded.
    if (!_sync(Clock::now() + std::chrono::seconds(5))) {
        why = QStringLiteral("no answer to the first request");
        return false;
    }
    const auto seat = _globals.find("wl_seat");
    const QString protocol = pick_protocol(_globals);
    if (seat == _globals.end() || protocol.isEmpty()) {
        why = seat == _globals.end() ? QStringLiteral("no seat") : QStringLiteral("no data-control protocol");
        return false;
    }
    _seat = static_cast<wl_seat*>(wl_registry_bind(_registry, seat->second.first, &wl_seat_interface, 1));
    const auto bind_manager = [this]<class P>(P) {
        const auto& [name, version] = _globals.at(P::name());
        // Binding a version above the one announced is a protocol error, and above the generated
        // code's version could bring events it has no handler for. Announced 2 and known 1 binds
        // 1.
        const uint32_t use = std::min<uint32_t>(version, static_cast<uint32_t>(P::manager_interface()->version));
        auto* manager =
            static_cast<typename P::Manager*>(wl_registry_bind(_registry, name, P::manager_interface(), use));
        _session = std::make_unique<DataControl<P>>(*this, manager, _seat);
    };
#ifdef OSTRELO_HAVE_EXT_DATA_CONTROL
    if (protocol == QLatin1String(ExtProtocol::name())) {
        bind_manager(ExtProtocol{});
    } else
#endif
    {
        bind_manager(WlrProtocol{});
    }
    {
        std::lock_guard lock(_mutex);
        _protocol = protocol;
    }
    // The device announces the current selection right away; after this round trip its read has begun.
    if (!_sync(Clock::now() + std::chrono::seconds(5))) {
        why = QStringLiteral("no answer from the data-control device");
        return false;
    }
    return true;
}

// Order matters: the session's proxies go first, then seat and registry, and the display last,
// since destroying a proxy needs its display. The last text is kept, so text() still answers while
// reconnecting.
void WaylandClipboard::Worker::_disconnect() {
    _fetch.reset();
    _writes.clear();
    _session.reset();
    if (_seat != nullptr) {
        wl_seat_destroy(_seat);
        _seat = nullptr;
    }
    if (_registry != nullptr) {
        wl_registry_destroy(_registry);
        _registry = nullptr;
    }
    if (_display != nullptr) {
        wl_display_disconnect(_display);
        _display = nullptr;
    }
    std::lock_guard lock(_mutex);
    _protocol.clear();
}

// Pumps until the compositor has handled everything sent before this call. False means stop was
// requested, the deadline passed or the connection failed.
bool WaylandClipboard::Worker::_sync(Clock::time_point deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(_display);
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    bool ok = true;
    while (!done) {
        {
            std::lock_guard lock(_mutex);
            if (_stop) {
                ok = false;
                break;
            }
        }
        if (Clock::now() >= deadline || !_pump(deadline)) {
            ok = false;
            break;
        }
    }
    // Also needed on failure: done is a local variable, and a callback left alive could write to
    // it after this function has returned.
    wl_callback_destroy(callback);
    return ok;
}

// Sleeps for the given time but returns at once when a stop is requested. Each wake leads back to
// the top of the loop, where the remaining time is computed anew.
void WaylandClipboard::Worker::_wait_retry(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_stop) {
                return;
            }
            _to_set.clear(); // nothing to put them on
        }
        const int timeout = poll_timeout_ms(deadline);
        if (timeout <= 0) {
            return;
        }
        pollfd wake{_wake.fd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(_wake.fd, &count, sizeof count);
        }
    }
}

bool WaylandClipboard::Worker::_pump(std::optional<Clock::time_point> deadline) {
    // Reading may only be announced with an empty event queue, so queued events are dispatched
    // until it succeeds. From here on, each path must end in either wl_display_read_events or
    // wl_display_cancel_read.
    while (wl_display_prepare_read(_display) != 0) {
        if (wl_display_dispatch_pending(_display) < 0) {
            return false;
        }
    }
    bool want_out = false;
    // Sends the requests queued by handlers and commands of the previous round. EAGAIN means the
    // socket is full: POLLOUT is then polled as well, so the rest goes out in a later round.
    if (wl_display_flush(_display) < 0) {
        if (errno != EAGAIN) {
            wl_display_cancel_read(_display);
            return false;
        }
        want_out = true;
    }
    std::vector<pollfd> polled;
    // The first two entries have fixed places, 0 for the wake and 1 for the display, and are read
    // back by index below. The pipes after them are found by descriptor.
    polled.push_back({_wake.fd, POLLIN, 0});
    polled.push_back({wl_display_get_fd(_display), static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0});
    if (_fetch) {
        for (const auto* read : {&_fetch->text, &_fetch->hint}) {
            if (*read && !(*read)->done) {
                polled.push_back({(*read)->fd.fd, POLLIN, 0});
            }
        }
    }
    for (const PipeWrite& write : _writes) {
        polled.push_back({write.fd.fd, POLLOUT, 0});
    }
    const int ready = ::poll(polled.data(), polled.size(), poll_timeout_ms(deadline));
    if (ready < 0) {
        wl_display_cancel_read(_display);
        return errno == EINTR;
    }
    // Errors and hang-ups are read too, because that read is what reports the broken connection.
    if ((polled[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(_display) < 0) {
            return false;
        }
    } else {
        wl_display_cancel_read(_display);
    }
    // Pipes first: dispatching may replace the fetch and close the descriptors that were polled.
    _read_pipes(polled);
    _write_pipes(polled);
    // Checked after the pipes were read, so a text that completed in this very round still counts.
    // Giving up publishes nothing: the previous text stays, and ready() turns true so that nobody
    // waits for this owner.
    if (_fetch && Clock::now() >= _fetch->deadline) {
        print_line(QStringLiteral("[Clipboard] The program that owns the clipboard did not hand over its text "
                                  "within %1 s")
                       .arg(FETCH_LIMIT.count()));
        _fetch.reset();
        _ready = true;
    }
    if (wl_display_dispatch_pending(_display) < 0) {
        return false;
    }
    // Reading resets the counter to 0 however many wakes were sent; otherwise poll would return
    // immediately from now on.
    if ((polled[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(_wake.fd, &count, sizeof count);
    }
    _handle_commands();
    return wl_display_get_error(_display) == 0;
}

// Swaps the queue out so the lock is not held during protocol calls. Several texts become sources
// in order, leaving the last as the selection. The requests leave with the flush of the next
// _pump.
void WaylandClipboard::Worker::_handle_commands() {
    std::deque<QByteArray> texts;
    {
        std::lock_guard lock(_mutex);
        texts.swap(_to_set);
    }
    if (_session) {
        for (const QByteArray& text : texts) {
            _session->set_selection(text);
        }
    }
}

// Reads each polled pipe until it is empty for now or at its end. It relies on the descriptors
// being the ones that were polled, so it must run before events are dispatched.
void WaylandClipboard::Worker::_read_pipes(const std::vector<pollfd>& polled) {
    if (!_fetch) {
        return;
    }
    for (auto* read : {&_fetch->text, &_fetch->hint}) {
        if (!*read || (*read)->done) {
            continue;
        }
        PipeRead& pipe = **read;
        const auto entry =
            std::find_if(polled.begin(), polled.end(), [&pipe](const pollfd& p) { return p.fd == pipe.fd.fd; });
        // A hang-up without data also sets revents, and it has to be read to find the end of the
        // text.
        if (entry == polled.end() || entry->revents == 0) {
            continue;
        }
        for (;;) {
            char buffer[READ_PIECE];
            const ssize_t n = ::read(pipe.fd.fd, buffer, sizeof buffer);
            if (n > 0) {
                pipe.data.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            pipe.done = true; // end of the text, or a failed read: what came is what there is
            pipe.fd.reset();
            break;
        }
    }
    _finish_fetch_if_done();
}

// Publishes only when both pipes are finished or absent, so a text is never shown as ordinary
// while its hint is still on the way.
void WaylandClipboard::Worker::_finish_fetch_if_done() {
    if (!_fetch) {
        return;
    }
    const bool text_done = !_fetch->text || _fetch->text->done;
    const bool hint_done = !_fetch->hint || _fetch->hint->done;
    if (!text_done || !hint_done) {
        return;
    }
    QString text;
    if (_fetch->text) {
        text = _fetch->latin1 ? QString::fromLatin1(_fetch->text->data) : QString::fromUtf8(_fetch->text->data);
    }
    const bool secret = _fetch->hint && _fetch->hint->data.trimmed() == "secret";
    // Dropped before publishing; the decoded text and the flag are already copies of their own.
    _fetch.reset();
    _publish(text, secret);
}

// Writes as much as each pipe takes and resumes next round. With a pipe that holds 65536 bytes, a
// text of 100000 gets 65536 through, then EAGAIN; the remaining 34464 follow when poll reports
// room.
void WaylandClipboard::Worker::_write_pipes(const std::vector<pollfd>& polled) {
    for (PipeWrite& write : _writes) {
        const auto entry =
            std::find_if(polled.begin(), polled.end(), [&write](const pollfd& p) { return p.fd == write.fd.fd; });
        if (entry == polled.end() || entry->revents == 0) {
            continue;
        }
        while (write.done < write.data.size()) {
            const ssize_t n = ::write(write.fd.fd, write.data.constData() + write.done,
                                      static_cast<size_t>(write.data.size() - write.done));
            if (n > 0) {
                write.done += n;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            if (n < 0 && errno == EPIPE) {
                // Take back the SIGPIPE that this write left pending on this thread.
                sigset_t pipe_signal;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                const timespec now{0, 0};
                // A zero timeout makes this return at once even if no signal is pending.
                sigtimedwait(&pipe_signal, nullptr, &now);
            }
            write.done = write.data.size(); // the reader went away: stop
        }
        if (write.done >= write.data.size()) {
            // Closing the descriptor is what tells the reader that the text is complete.
            write.fd.reset();
        }
    }
    // Removal waits until the loop is over, since erasing inside it would invalidate the
    // iteration.
    std::erase_if(_writes, [](const PipeWrite& write) { return write.fd.fd < 0; });
}

void WaylandClipboard::Worker::selection_cleared() {
    _fetch.reset();
    _publish(QString(), false);
}

// Confirms our own text once the compositor announces it, and emits changed() for it as for a
// foreign one. It is never marked secret.
void WaylandClipboard::Worker::selection_is_own(const QByteArray& utf8) {
    _fetch.reset();
    _publish(QString::fromUtf8(utf8), false);
}

// Overwriting _fetch closes the pipes of the previous selection, so its text can no longer be
// published after the newer one.
void WaylandClipboard::Worker::start_fetch(std::optional<PipeRead> text, bool latin1, std::optional<PipeRead> hint) {
    _fetch = Fetch{std::move(text), latin1, std::move(hint), Clock::now() + FETCH_LIMIT};
    _finish_fetch_if_done(); // nothing to read when the selection has no text
}

// Takes ownership of the descriptor and closes it on every path. It is made non-blocking because a
// reader that stalls would otherwise hold up the whole worker thread.
void WaylandClipboard::Worker::start_write(int fd, const QByteArray& data) {
    PipeWrite write;
    write.fd = FdCloser(fd);
    write.data = data;
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || data.isEmpty()) {
        return; // closes it: an empty text is an empty pipe
    }
    _writes.push_back(std::move(write));
}

// The text is stored before _ready is set, so whoever sees ready() turn true finds the text
// already there. The lock is released before the notice goes out.
void WaylandClipboard::Worker::_publish(const QString& text, bool secret) {
    {
        std::lock_guard lock(_mutex);
        _text = text;
        _secret = secret;
    }
    _ready = true;
    _notify_changed();
}

// Called on the worker thread, but the queued call emits the signal on the owner's thread. Qt
// drops the call if the owner is destroyed first. The lambda holds only the owner, not this
// worker.
void WaylandClipboard::Worker::_notify_changed() {
    WaylandClipboard* owner = _owner;
    QMetaObject::invokeMethod(
        owner, [owner] { Q_EMIT owner->changed(); }, Qt::QueuedConnection);
}

// The thread starts during construction, after the QObject base exists. Its notices are queued, so
// slots run only from the event loop.
WaylandClipboard::WaylandClipboard(QObject* parent, const QByteArray& display_name)
    : ClipboardBackend(parent), _worker(std::make_unique<Worker>(this, display_name)) {}

// Destroying _worker joins the thread. It is defined here because unique_ptr needs the complete
// Worker type to delete it.
WaylandClipboard::~WaylandClipboard() = default;

QString WaylandClipboard::text() {
    return _worker->text();
}

bool WaylandClipboard::marked_secret(const QString& text) {
    return _worker->secret(text);
}

void WaylandClipboard::set_text(const QString& text) {
    _worker->set_text(text);
}

bool WaylandClipboard::ready() const {
    return _worker->ready();
}

QString WaylandClipboard::protocol() const {
    return _worker->protocol();
}

// Blocks the caller for at most about timeout_ms once connected. An empty result can mean no
// connection, no answer in time or no known protocol; reachable tells the last case from the
// others, as it becomes true only after a completed round trip.
QString probe_data_control(const QByteArray& display_name, int timeout_ms, bool* reachable) {
    if (reachable != nullptr) {
        *reachable = false;
    }
    wl_display* display = wl_display_connect(display_arg(display_name));
    if (display == nullptr) {
        return {};
    }
    std::map<QByteArray, std::pair<uint32_t, uint32_t>> globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done && Clock::now() < deadline) {
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            break;
        }
        // Events are already queued: dispatch them and start over, since one of them may be the
        // awaited answer.
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                break;
            }
            continue;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        // A timeout and an interrupted poll are treated alike: give up the announced read and let
        // the loop condition decide whether time is left.
        if (::poll(&fd, 1, poll_timeout_ms(deadline)) <= 0) {
            wl_display_cancel_read(display);
            continue;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
            break;
        }
    }
    // The callback and the registry point at the local variables done and globals, so both are
    // destroyed before these go out of scope, and before their display.
    wl_callback_destroy(callback);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (reachable != nullptr) {
        *reachable = done;
    }
    return done ? pick_protocol(globals) : QString();
}

} // namespace ostrelo
