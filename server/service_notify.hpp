#pragma once
// Tells a service manager that started the server with Type=notify how the run goes: READY=1
// once the ports are bound (so that a start whose bind fails is seen to fail), STOPPING=1 when a
// stop begins. The manager names its datagram socket in NOTIFY_SOCKET: an absolute path, or an
// abstract name written with a leading '@'. Written by hand, as the protocol is one datagram of
// "KEY=value" lines and no other part of systemd's library would be used.
#include <string>

namespace vlm::server {

// Sends state (newline-separated "KEY=value" lines) to the socket that NOTIFY_SOCKET names.
// Returns false, sending nothing, when the variable is unset or empty: no manager listens.
// Throws std::invalid_argument for an address that is neither a path nor an abstract name and
// std::system_error when the datagram cannot be sent.
bool NotifyServiceManager(const std::string& state);

// The same, to socketAddress as NOTIFY_SOCKET would hold it.
void SendServiceNotification(const std::string& socketAddress, const std::string& state);

}  // namespace vlm::server
