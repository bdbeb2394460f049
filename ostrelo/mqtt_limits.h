#pragma once

// Limits that the client and the service's broker share. Plain C++, so the service builds without Qt's
// client code.

namespace ostrelo {

// The largest payload sent or accepted: 4 MiB, room for a clipboard text of about 3 MiB once encrypted
// and Base64-encoded. Larger incoming payloads are dropped before decoding, larger outgoing ones are not
// sent; both with one line on standard output. Topics on which other accounts may write (wormholes)
// make the bound a matter of memory, not only of taste.
inline constexpr int MQTT_MAX_PAYLOAD_BYTES = 4 * 1024 * 1024;
// The largest PUBLISH packet carrying such a payload: fixed header (at most 5 bytes), topic of any
// length (2 + 65535), packet identifier (2). A broker that refuses larger packets lets every payload
// within the bound through.
inline constexpr int MQTT_MAX_PACKET_BYTES = MQTT_MAX_PAYLOAD_BYTES + 5 + 2 + 65535 + 2;

} // namespace ostrelo
