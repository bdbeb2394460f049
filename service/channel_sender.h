#pragma once
// Whom a channel message names as its sender: the broker plugin's check that a session writes only its own
// client id into the `from` of what it publishes. A pure function over the payload bytes, without Qt and
// without exceptions (it runs inside the broker's process); one pass over the payload, no allocation, nesting
// bounded. Safe from any thread.

#include <string_view>

namespace ostrelo::service {

enum class ChannelSender {
    own,       // one JSON object whose top-level "from" is a string equal to the client id (every such key)
    other,     // one JSON object with a top-level "from" that is not the client id, or not a string
    missing,   // one JSON object without a top-level "from"
    malformed, // anything else: not strict JSON, not valid UTF-8, not an object, nested too deeply, or a key
               // holding U+0000 (which a reader keeping keys as C strings would cut short)
};

// Judges `payload` strictly by RFC 8259: a reader that accepts more (NaN, comments, trailing text) must never
// read a payload that passes here differently from one that does not.
ChannelSender channel_sender(std::string_view payload, std::string_view client_id) noexcept;

} // namespace ostrelo::service
