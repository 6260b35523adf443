#pragma once
// Where the SDK finds the rooms it is built on: the client library and the protocol. The SDK's
// own code says lib:: and wire:: so that a move of those rooms touches only this file.
namespace client {}
namespace network {}
class SessionCipher;

namespace vlm::client::sdk {

namespace lib = ::client;
namespace wire = ::network;
using ::SessionCipher;

}  // namespace vlm::client::sdk
