#include "service/channel_sender.h"

#include <cstddef>
#include <cstdint>

namespace ostrelo::service {

namespace {

// Channel messages are flat objects; a document nested deeper than this is refused rather than followed.
constexpr int MAX_DEPTH = 64;

// Takes the decoded bytes of a string one by one and tells whether they spell `want` exactly; also notes a
// U+0000 among them.
class Spelling {
public:
    explicit Spelling(std::string_view want) : _want(want) {}
    // Once a byte differs, _same stays false. With "from" wanted, "fromx" fails at the x because
    // _at is already 4, while "fro" passes byte by byte but leaves _at at 3, which matched()
    // refuses.
    void operator()(char c) {
        _nul = _nul || c == '\0';
        if (_same && _at < _want.size() && _want[_at] == c) {
            ++_at;
        } else {
            _same = false;
        }
    }
    bool matched() const { return _same && _at == _want.size(); }
    bool has_nul() const { return _nul; }

private:
    std::string_view _want;
    std::size_t _at = 0;
    bool _same = true;
    bool _nul = false;
};

// A string_view promises no terminator, so reads are bounded by _end. A failed token may leave _p
// in the middle of it; the caller has to give up then, not try another token.
class Reader {
public:
    explicit Reader(std::string_view text) : _p(text.data()), _end(text.data() + text.size()) {}

    bool at_end() const { return _p == _end; }
    bool next_is(char c) const { return _p != _end && *_p == c; }
    bool next_starts_number() const { return _p != _end && (*_p == '-' || (*_p >= '0' && *_p <= '9')); }
    bool take(char c) {
        if (next_is(c)) {
            ++_p;
            return true;
        }
        return false;
    }
    void skip_space() {
        while (_p != _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r')) {
            ++_p;
        }
    }

    // A string at its opening quote; its decoded UTF-8 bytes go to `sink`. False unless it is a well-formed
    // JSON string of valid UTF-8 (no raw control characters, no lone surrogate escapes).
    bool string(Spelling& sink) {
        if (!take('"')) {
            return false;
        }
        while (_p != _end) {
            // Where char is signed, bytes from 0x80 up would be negative and fall under the
            // control character test below; unsigned keeps them apart.
            const auto c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                ++_p;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                ++_p;
                if (!_escape(sink)) {
                    return false;
                }
            } else if (c < 0x80) {
                sink(static_cast<char>(c));
                ++_p;
            } else if (!_raw_utf8(sink)) {
                return false;
            }
        }
        return false;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        // For "01" this stops after the 0 and succeeds; the caller then finds a 1 where a comma or
        // closing bracket must be and refuses the payload.
        take('-');
        if (take('0')) {
        } else if (!_digits()) {
            return false;
        }
        if (take('.') && !_digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!_digits()) {
                return false;
            }
        }
        return true;
    }

    bool literal() { return _word("true") || _word("false") || _word("null"); }

private:
    bool _digits() {
        const char* start = _p;
        while (_p != _end && *_p >= '0' && *_p <= '9') {
            ++_p;
        }
        return _p != start;
    }

    bool _word(std::string_view word) {
        if (static_cast<std::size_t>(_end - _p) < word.size() || std::string_view(_p, word.size()) != word) {
            return false;
        }
        _p += word.size();
        return true;
    }

    bool _hex4(std::uint32_t& value) {
        if (_end - _p < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i, ++_p) {
            const char c = *_p;
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // After the backslash.
    bool _escape(Spelling& sink) {
        if (_p == _end) {
            return false;
        }
        const char c = *_p++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            sink(c);
            return true;
        case 'b':
            sink('\b');
            return true;
        case 'f':
            sink('\f');
            return true;
        case 'n':
            sink('\n');
            return true;
        case 'r':
            sink('\r');
            return true;
        case 't':
            sink('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t cp = 0;
        if (!_hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) {
            return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // Encodes as UTF-8 so that escaped and raw spellings give the sink the same bytes: U+00E9
        // becomes C3 A9.
        if (cp < 0x80) {
            sink(static_cast<char>(cp));
        } else if (cp < 0x800) {
            sink(static_cast<char>(0xC0 | (cp >> 6)));
            sink(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            sink(static_cast<char>(0xE0 | (cp >> 12)));
            sink(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            sink(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            sink(static_cast<char>(0xF0 | (cp >> 18)));
            sink(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            sink(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            sink(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return true;
    }

    // One multi-byte UTF-8 sequence, shortest form only, no surrogates, nothing past U+10FFFF.
    bool _raw_utf8(Spelling& sink) {
        const auto lead = static_cast<unsigned char>(*_p);
        int continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Leads C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so
        // neither range is accepted here.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            // The second byte alone decides the edge cases: E0 needs A0 or more to reach U+0800,
            // and ED stops at 9F, just before the surrogates at U+D800.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The sequence takes continuation + 1 bytes, hence <=: E2 82 at the very end has 2 bytes
        // left, needs 3 and is refused before anything past _end is read.
        if (_end - _p <= continuation) {
            return false;
        }
        for (int i = 1; i <= continuation; ++i) {
            const auto c = static_cast<unsigned char>(_p[i]);
            if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
                return false;
            }
        }
        for (int i = 0; i <= continuation; ++i) {
            sink(*_p++);
        }
        return true;
    }

    const char* _p;
    const char* _end;
};

} // namespace

ChannelSender channel_sender(std::string_view payload, std::string_view client_id) noexcept {
    Reader in(payload);
    in.skip_space();
    if (!in.take('{')) {
        return ChannelSender::malformed;
    }
    // A stack of the open brackets, true for an object and false for an array; is_object[depth -
    // 1] is the innermost one.
    bool is_object[MAX_DEPTH] = {true};
    int depth = 1;
    bool named = false;  // a top-level "from" was seen
    bool all_own = true; // every top-level "from" so far named the client id
    bool first = true;   // just after an opening bracket
    bool after_value = false;
    while (depth > 0) {
        in.skip_space();
        if (after_value) {
            if (in.take(',')) {
                after_value = false;
                first = false;
                continue;
            }
            if (!in.take(is_object[depth - 1] ? '}' : ']')) {
                return ChannelSender::malformed;
            }
            // after_value stays true, since the container just closed is itself a finished value
            // in its parent.
            --depth;
            continue;
        }
        // Only an empty container may close here. After a comma `first` is false, so the closing
        // brace in {"a":1,} is read as a key and fails for want of a quote.
        if (first && in.take(is_object[depth - 1] ? '}' : ']')) {
            --depth;
            after_value = true;
            continue;
        }
        bool sender_value = false;
        if (is_object[depth - 1]) {
            Spelling key("from");
            if (!in.string(key) || key.has_nul()) {
                return ChannelSender::malformed;
            }
            in.skip_space();
            if (!in.take(':')) {
                return ChannelSender::malformed;
            }
            in.skip_space();
            // A "from" inside a nested object does not count: {"a":{"from":"x"}} ends as missing.
            sender_value = depth == 1 && key.matched();
        }
        Spelling value(client_id);
        if (in.next_is('{') || in.next_is('[')) {
            // Tested before the push below, which keeps the index within is_object.
            if (depth == MAX_DEPTH) {
                return ChannelSender::malformed;
            }
            is_object[depth++] = in.next_is('{');
            in.take(is_object[depth - 1] ? '{' : '[');
            first = true;
            all_own = all_own && !sender_value;
            named = named || sender_value;
            continue;
        }
        if (in.next_is('"')) {
            if (!in.string(value)) {
                return ChannelSender::malformed;
            }
            // Repeated keys must all match: with client id "c1", {"from":"c1","from":"x"} gives
            // other, in either order.
            all_own = all_own && (!sender_value || value.matched());
        } else {
            if (in.next_starts_number() ? !in.number() : !in.literal()) {
                return ChannelSender::malformed;
            }
            all_own = all_own && !sender_value;
        }
        named = named || sender_value;
        after_value = true;
    }
    in.skip_space();
    if (!in.at_end()) {
        return ChannelSender::malformed;
    }
    // all_own starts out true, so without this test a payload with no "from" would be judged own.
    if (!named) {
        return ChannelSender::missing;
    }
    return all_own ? ChannelSender::own : ChannelSender::other;
}

} // namespace ostrelo::service
