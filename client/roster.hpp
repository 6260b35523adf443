#pragma once
// The users a client knows of, kept current from UserRevision and UserData: each revision is
// asked for since the one we hold, and every batch of requests ends with a probe of our own
// record, which tells who has left (docs/protocol.md, section 5).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/commands.hpp"
#include "protocol/command.hpp"

namespace vlm::client {

struct User {
  std::int32_t id = 0;
  std::uint32_t revision = 0;  // of the fields we hold
  std::uint8_t online = 0;
  std::string name;
  std::string trip;
  std::string userText;
  std::string globalAddress;
  std::uint16_t udpPort = 0;
};

struct RosterEvent {
  enum class Kind { kJoined, kChanged, kLeft };
  Kind kind = Kind::kChanged;
  User user;              // after the change; for kLeft the last we knew
  ChangeRecord record;    // what arrived (empty for kLeft)
  std::optional<User> before;  // for kChanged
};

class Roster {
 public:
  // Far above any room a server admits (its default capacity is 20, and every user holds a
  // connection); past it a server is announcing users that cannot all be there.
  static constexpr std::size_t kMaxUsers = 65536;

  explicit Roster(std::int32_t ownId) : ownId_(ownId) {}

  // Notes a revision; the request it needs is handed out by TakeRequests. Throws ProtocolError
  // when the user would be one more than kMaxUsers known or announced at once.
  void OnUserRevision(const UserRevisionPayload& revision);
  // The requests to send now, ending with the request that detects departures; empty if none.
  std::vector<protocol::Command> TakeRequests();
  // Applies an answer; returns what it means, the departures it reveals first. Throws
  // ProtocolError as OnUserRevision does for a record of one user too many.
  std::vector<RosterEvent> OnUserData(const ChangeRecord& record);

  const std::map<std::int32_t, User>& Users() const { return users_; }
  const User* Find(std::int32_t id) const;
  std::int32_t OwnId() const { return ownId_; }
  // Requests sent and not answered yet.
  std::size_t Outstanding() const { return outstanding_.size(); }

 private:
  struct Request {
    std::int32_t userId;
    bool probe;  // our own record, asked from revision 0
  };

  // The entry for a user in wanted_, made (within kMaxUsers) if the user is new.
  std::uint32_t& Wanted(std::int32_t id);

  std::int32_t ownId_;
  std::map<std::int32_t, User> users_;
  // Highest revision announced per user, for every user known or announced.
  std::map<std::int32_t, std::uint32_t> wanted_;
  std::set<std::int32_t> toRequest_;
  std::set<std::int32_t> inFlight_;
  std::deque<Request> outstanding_;
};

}  // namespace vlm::client
