// The client side of the login and key exchange against a scripted server over loopback.
#include "client/login.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "tests/client/fake_server.hpp"

namespace vlm::client {

namespace {

using std::chrono::milliseconds;
using testing_support::FakeServer;
using testing_support::Peer;

// Runs the real client login against a scripted peer and checks both what LogIn returns or throws
// and what the peer saw. ServeLogin plays a full successful exchange and records the client's
// frames in an Observed, which the tests read after joining the server. The failure table gives
// each broken script the outcome expected of it, and one parameterised test maps the thrown
// exception to that outcome. The tests share a single 2048-bit key, generated on first use because
// RSA key generation is slow.
const client::ClientKey& Key() {
  static const client::ClientKey key = client::ClientKey::Generate(2048);
  return key;
}

// Filled in by the server script while the test body runs the client, so the test must call
// server.Join() before it reads a field.
struct Observed {
  std::string loginKey;
  std::uint16_t version = 0;
  std::uint16_t udpPort = 0;
  std::string registerKey;
  bool startEncryptionEncrypted = false;
  std::int32_t startEncryptionCode = 0;
  std::string afterLogin;  // body of the JsonMessage the client sends afterwards
  bool afterLoginEncrypted = false;
};

// A delivery meant for everybody, the n-th of those a busy room sends during one login.
protocol::Command Delivery(int n, std::size_t padding = 0) {
  return protocol::JsonMessageDelivery(
      "{\"id\":\"3\",\"time\":\"2024-01-01T00:00:00\"}",
      "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(padding, 'p') + "\"}");
}

// The server's side of the exchange, as the dispatcher plays it, with deliveries meant for
// everybody slipped in before Login's answer.
void ServeLogin(Peer& peer, Observed& seen, int deliveries = 1, std::size_t padding = 0) {
  peer.Write(protocol::ConnectionAccepted());
  const protocol::Command login = peer.Read();
  protocol::Deserialize(login.body(), seen.loginKey, seen.version, seen.udpPort);
  // These go out before the answer to the login, so LogIn meets them while waiting for something
  // else and has to hand them back in result.pending, in order.
  for (int n = 0; n < deliveries; ++n) peer.Write(Delivery(n, padding));
  // A rejection is a normal step here, not the end: the client replies with a further command
  // whose body is its public key, and the session key is sealed to that.
  peer.Write(protocol::LoginRejected());

  seen.registerKey = peer.Read().body();
  auto cipher = std::make_unique<crypto::SessionCipher>();
  cipher->LoadPeerKey(seen.registerKey);
  const std::string sealed = cipher->SealKeyMaterial();
  // Sealing has to come before this move, which leaves the local pointer null. From here on the
  // peer owns the cipher, and DecodeFrame below borrows it through peer.Cipher().
  peer.UseCipher(std::move(cipher));
  // The 7 is the user id that the test expects back as result.userId.
  peer.Write(protocol::LoginAccepted(sealed, std::string(384, 's'), 7));

  // The raw frame is read so that its first byte, the encryption marker, can be inspected before
  // DecodeFrame turns it into a command.
  const std::string raw = peer.ReadRawFrame();
  // Where char is signed, a byte of 0x80 or above would compare as a negative number, hence the
  // cast.
  seen.startEncryptionEncrypted = static_cast<unsigned char>(raw[0]) == protocol::kEncryptedMarker;
  seen.startEncryptionCode = protocol::DecodeFrame(raw, peer.Cipher()).header();
  peer.Write(protocol::StageInfo("stage:test"));
  peer.Write(protocol::EncryptionStarted());
  // The first frame sent encrypted, right after EncryptionStarted. The client must switch to
  // decrypting exactly between the two, since StageInfo and EncryptionStarted themselves go out
  // without the flag.
  peer.Write(protocol::UserRevision(7, 4), true);

  const std::string next = peer.ReadRawFrame();
  seen.afterLoginEncrypted = static_cast<unsigned char>(next[0]) == protocol::kEncryptedMarker;
  seen.afterLogin = protocol::DecodeFrame(next, peer.Cipher()).body();
}

// The parameter is LoginOptions::encryptOutgoing: whether the client encrypts its own frames. The
// server's side is the same for both values.
class LoginExchange : public ::testing::TestWithParam<bool> {};

TEST_P(LoginExchange, OpensTheKeyAndDecryptsFromEncryptionStartedOn) {
  const bool encryptOutgoing = GetParam();
  Observed seen;
  FakeServer server([&](Peer& peer) { ServeLogin(peer, seen); });

  client::Connection connection;
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  client::LoginOptions options;
  options.udpPort = 4321;
  options.encryptOutgoing = encryptOutgoing;
  options.timeout = milliseconds(5000);
  const client::LoginResult result = client::LogIn(connection, Key(), options);

  EXPECT_EQ(result.userId, 7);
  EXPECT_EQ(result.stage, "stage:test");
  // ServeLogin slips in one delivery by default. StageInfo also arrives during the login but ends
  // up in result.stage, so it must not be counted here.
  ASSERT_EQ(result.pending.size(), 1u);
  EXPECT_EQ(result.pending[0].header(), protocol::kJsonMessageDelivery);

  // The encrypted revision is still to be read after LogIn returns, which shows that the
  // connection itself keeps the cipher for later frames.
  const std::optional<protocol::Command> revision = connection.Receive(milliseconds(5000));
  ASSERT_TRUE(revision);
  const client::UserRevisionPayload payload = client::ParseUserRevision(*revision);
  EXPECT_EQ(payload.userId, 7);
  EXPECT_EQ(payload.revision, 4u);

  // The script's last step waits for this message, so it must be sent before Join, which would
  // otherwise wait for a script that is itself waiting.
  connection.Send(client::JsonMessage("{\"text\":\"hello\"}"));
  server.Join();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(seen.loginKey, Key().PublicKeyDer());
  EXPECT_EQ(seen.registerKey, Key().PublicKeyDer());
  EXPECT_EQ(seen.version, 2);
  EXPECT_EQ(seen.udpPort, 4321);
  EXPECT_EQ(seen.startEncryptionCode, protocol::kStartEncryption);
  // The command code is the same in both runs; the marker on the frame is what follows the option.
  EXPECT_EQ(seen.startEncryptionEncrypted, encryptOutgoing);
  EXPECT_EQ(seen.afterLoginEncrypted, encryptOutgoing);
  EXPECT_EQ(seen.afterLogin, "{\"text\":\"hello\"}");
}

INSTANTIATE_TEST_SUITE_P(OwnFramesEncryptedOrNot, LoginExchange, ::testing::Bool());

TEST(LoginPending, KeepsWhatABusyRoomSendsMeanwhileInOrder) {
  // Half the bound in deliveries of about 4 KiB.
  constexpr int kDeliveries = 1024;
  constexpr std::size_t kPadding = 4000;
  // The extra 1024 per delivery leaves room for everything besides the padding: 1024 * (4000 +
  // 1024) = 5,144,576 bytes. If the bound drops to that or below, the build stops here instead of
  // the login failing at run time.
  static_assert(kDeliveries * (kPadding + 1024) < client::kMaxPendingBytes);
  Observed seen;
  FakeServer server([&](Peer& peer) { ServeLogin(peer, seen, kDeliveries, kPadding); });
  client::Connection connection;
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  client::LoginOptions options;
  options.timeout = milliseconds(5000);
  const client::LoginResult result = client::LogIn(connection, Key(), options);

  // ASSERT rather than EXPECT, because the loop below indexes pending up to kDeliveries - 1.
  ASSERT_EQ(result.pending.size(), static_cast<std::size_t>(kDeliveries));
  for (int n = 0; n < kDeliveries; ++n) {
    EXPECT_EQ(result.pending[n].header(), protocol::kJsonMessageDelivery);
    // Each body contains its own n, so a swapped, lost or repeated delivery shows as a mismatch at
    // that index.
    EXPECT_EQ(result.pending[n].body(), Delivery(n, kPadding).body()) << "delivery " << n;
  }
  connection.Send(client::JsonMessage("{}"));
  server.Join();
  EXPECT_EQ(server.Error(), "");
}

// One value for each exception type that LoginFailure catches; a new value needs a catch clause
// there as well.
enum class Outcome { kServerFull, kErrorNotice, kClosed, kTimeout, kProtocolError };

struct FailureCase {
  const char* name;
  std::function<void(Peer&)> script;
  Outcome outcome;
};

// Keeps a script from returning, and so from closing the connection, until a read throws. Without
// it the client could see a closed connection instead of the timeout or error that the case is
// about.
void ReadUntilClientLeaves(Peer& peer) {
  try {
    for (;;) peer.ReadRawFrame();
  } catch (const std::exception&) {
  }
}

// A script that simply returns, as in the two Closed cases, hangs up on the client; the others
// that must keep the line open end in ReadUntilClientLeaves.
const FailureCase kFailures[] = {
    {"Refused", [](Peer& peer) { peer.Write(protocol::ConnectionRefused()); },
     Outcome::kServerFull},
    {"ClosedBeforeAdmission", [](Peer&) {}, Outcome::kClosed},
    {"VersionRefused",
     [](Peer& peer) {
       peer.Write(protocol::ConnectionAccepted());
       peer.Read();
       peer.Write(protocol::ErrorNotice(1));
       ReadUntilClientLeaves(peer);
     },
     Outcome::kErrorNotice},
    {"ClosedAfterLogin",
     [](Peer& peer) {
       peer.Write(protocol::ConnectionAccepted());
       peer.Read();
     },
     Outcome::kClosed},
    {"Silent", [](Peer& peer) { ReadUntilClientLeaves(peer); }, Outcome::kTimeout},
    {"SealedToAnotherKey",
     [](Peer& peer) {
       peer.Write(protocol::ConnectionAccepted());
       peer.Read();
       peer.Write(protocol::LoginRejected());
       peer.Read();
       crypto::SessionCipher cipher;
       // The material is sealed to a freshly made key that the client does not hold, so the client
       // cannot open it although the message is otherwise in its proper place.
       cipher.LoadPeerKey(client::ClientKey::Generate(1024).PublicKeyDer());
       peer.Write(protocol::LoginAccepted(cipher.SealKeyMaterial(), "", 1));
       ReadUntilClientLeaves(peer);
     },
     Outcome::kProtocolError},
    {"EncryptedBeforeTheKey",
     [](Peer& peer) {
       // Asks for an encrypted frame as the very first one, when no key material has been
       // exchanged yet.
       peer.Write(protocol::ConnectionAccepted(), true);
       ReadUntilClientLeaves(peer);
     },
     Outcome::kProtocolError},
    // Commands of a code nobody knows, as a hostile server might send them, beyond what the
    // client keeps for later: it gives up instead of keeping them all.
    {"FloodOfEmptyCommandsBeforeAdmission",
     [](Peer& peer) {
       std::string tiny;
       // Many tiny commands are joined into one block so that the flood does not need a separate
       // write for each.
       for (int n = 0; n < 32768; ++n) tiny += std::string("\x30") + protocol::kDelimiter;
       // The loop stops only once sent has passed kMaxPendingBytes, so the total is over the bound
       // whatever its value.
       for (std::size_t sent = 0; sent <= client::kMaxPendingBytes; sent += tiny.size()) {
         peer.WriteBytes(tiny);
       }
       peer.Write(protocol::ConnectionAccepted());
       ReadUntilClientLeaves(peer);
     },
     Outcome::kProtocolError},
    {"FloodOfLargeCommandsAfterLogin",
     [](Peer& peer) {
       peer.Write(protocol::ConnectionAccepted());
       peer.Read();
       const protocol::Command large(0x30, std::string(1 << 20, 'A'));
       // Counts bodies of 1 MiB alone, without framing, so the client is sent more than the bound
       // even by the smallest way of counting.
       for (std::size_t sent = 0; sent <= client::kMaxPendingBytes; sent += large.body().size()) {
         peer.Write(large);
       }
       peer.Write(protocol::LoginRejected());
       ReadUntilClientLeaves(peer);
     },
     Outcome::kProtocolError},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoginFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoginFailure, EndsWithTheErrorThatNamesIt) {
  FakeServer server(GetParam().script);
  client::Connection connection;
  connection.Connect("127.0.0.1", server.Port(), milliseconds(2000));
  client::LoginOptions options;
  // The Silent case waits this out in full, so it is kept short.
  options.timeout = milliseconds(500);
  try {
    client::LogIn(connection, Key(), options);
    // ADD_FAILURE records the failure without leaving the test, so the connection is still closed
    // below.
    ADD_FAILURE() << "login succeeded";
  } catch (const client::ServerFull&) {
    EXPECT_EQ(GetParam().outcome, Outcome::kServerFull);
  } catch (const client::ErrorNoticeReceived& error) {
    EXPECT_EQ(GetParam().outcome, Outcome::kErrorNotice);
    EXPECT_EQ(error.Code(), 1);
  } catch (const client::ConnectionClosed&) {
    EXPECT_EQ(GetParam().outcome, Outcome::kClosed);
  } catch (const client::Timeout&) {
    EXPECT_EQ(GetParam().outcome, Outcome::kTimeout);
  } catch (const client::ProtocolError&) {
    EXPECT_EQ(GetParam().outcome, Outcome::kProtocolError);
  }
  // Closing is what ends ReadUntilClientLeaves on the server's side.
  connection.Close(milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace vlm::client
