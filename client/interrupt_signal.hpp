#pragma once
// SIGINT and SIGTERM as a descriptor that becomes readable when one arrives, so that a tool can
// hand it to every wait (Connection::SetInterrupt, poll) and stop at once instead of after the
// wait. Process-wide, as signal handlers are; the handler does only async-signal-safe work.
namespace vlm::client {

class InterruptSignal {
 public:
  // Installs the handlers once (later calls do nothing) and ignores SIGPIPE, so that a write
  // to a closed connection is an error rather than the end of the process.
  static void Install();
  // Readable from the first SIGINT or SIGTERM on, for good; -1 before Install.
  static int Descriptor();
  // The first of the two signals that arrived, 0 while none has.
  static int Received();
};

}  // namespace vlm::client
