#include "tools/vlm-client/login_session.hpp"

#include <chrono>
#include <exception>

#include "client/errors.hpp"
#include "client/host_port.hpp"
#include "client/interrupt_signal.hpp"
#include "tools/vlm-client/key_file.hpp"
#include "tools/vlm-client/output.hpp"

namespace vlm::cli {

using std::chrono::milliseconds;

LoggedIn Connect(const SessionOptions& options) {
  const client::ClientKey key = LoadKey(options);
  LoggedIn session;
  // Created before the login, which has to announce its port.
  session.udp = std::make_unique<client::UdpListener>();
  session.connection = std::make_unique<client::Connection>();
  client::Connection& connection = *session.connection;
  connection.SetSendRateLimit(options.rate);
  connection.SetInterrupt(client::InterruptSignal::Descriptor());
  if (options.verbose) {
    connection.SetFrameObserver(ShowFrame);
  }
  connection.SetPacingNotice([](milliseconds wait) {
    // Shorter waits pass silently; otherwise ordinary pacing would fill the screen with notes.
    if (wait >= milliseconds(1000)) {
      Note("waiting " + Seconds(wait) +
           " s to stay within the server's receive limit (Ctrl-C ends, sending nothing more)");
    }
  });
  try {
    connection.Connect(options.target.host, options.target.port, options.timeout);
  } catch (const client::Interrupted&) {
    // Rethrown as it is, so that Ctrl-C while connecting is not reported as an unreachable server.
    throw;
  } catch (const std::exception& error) {
    throw Unreachable("cannot reach " +
                      client::FormatHostPort(options.target.host, options.target.port) + ": " +
                      error.what());
  }
  client::LoginOptions login;
  login.udpPort = session.udp->Port();
  login.version = options.version;
  login.startEncryption = !options.plain;
  login.encryptOutgoing = !options.plain;
  login.timeout = options.timeout;
  // Outside the try block, so a full server or an error notice keeps its type and gets its own
  // exit code in Main.
  session.login = client::LogIn(connection, key, login);
  return session;
}

}  // namespace vlm::cli
