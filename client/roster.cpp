/*
 * Keeps a table of users in step with a server that announces only revision numbers. A revision
 * marks a user for asking, TakeRequests turns the marks into a batch closed by a probe of our own
 * record, and OnUserData matches each answer with the queue of what was asked. The match rests on
 * order: requests must be sent just as they were handed out, since an unanswered one ahead of an
 * answer is read as a departure.
 */
#include "client/roster.hpp"

#include <algorithm>
#include <string>

#include "client/errors.hpp"

namespace vlm::client {

std::uint32_t& Roster::Wanted(std::int32_t id) {
  const auto found = wanted_.find(id);
  if (found != wanted_.end()) {
    return found->second;
  }
  // Only a new id meets the bound. As each user in users_ has an entry here, it limits that map
  // too.
  if (wanted_.size() >= kMaxUsers) {
    throw ProtocolError("the server announced more than " + std::to_string(kMaxUsers) +
                        " users");
  }
  return wanted_[id];
}

void Roster::OnUserRevision(const UserRevisionPayload& revision) {
  if (revision.userId == 0) {
    return;
  }
  std::uint32_t& wanted = Wanted(revision.userId);
  wanted = std::max(wanted, revision.revision);
  const auto user = users_.find(revision.userId);
  const std::uint32_t known = user == users_.end() ? 0 : user->second.revision;
  // A user in flight is not asked for twice; OnUserData compares the answer with wanted and asks
  // again if it fell short.
  if (revision.revision > known && inFlight_.count(revision.userId) == 0) {
    toRequest_.insert(revision.userId);
  }
}

std::vector<protocol::Command> Roster::TakeRequests() {
  std::vector<protocol::Command> requests;
  for (const std::int32_t id : toRequest_) {
    const auto user = users_.find(id);
    requests.push_back(UserDataRequest(id, user == users_.end() ? 0 : user->second.revision));
    outstanding_.push_back(Request{id, false});
    inFlight_.insert(id);
  }
  toRequest_.clear();
  if (!requests.empty() && ownId_ != 0) {
    // With 3 and 7 asked and own id 5, the queue is 3, 7, probe 5: an answer for 7 drops 3 as
    // gone, and the probe's answer drops whatever still stands before it.
    requests.push_back(UserDataRequest(ownId_, 0));
    outstanding_.push_back(Request{ownId_, true});
  }
  return requests;
}

std::vector<RosterEvent> Roster::OnUserData(const ChangeRecord& record) {
  std::vector<RosterEvent> events;
  // Answers come in the order asked; one we skip over was never sent: that user is gone.
  while (!outstanding_.empty() && outstanding_.front().userId != record.userId) {
    const Request skipped = outstanding_.front();
    outstanding_.pop_front();
    if (skipped.probe) {
      continue;
    }
    inFlight_.erase(skipped.userId);
    wanted_.erase(skipped.userId);
    toRequest_.erase(skipped.userId);
    const auto user = users_.find(skipped.userId);
    // A user announced but never received leaves without an event, as none reported them joining.
    if (user != users_.end()) {
      RosterEvent event;
      event.kind = RosterEvent::Kind::kLeft;
      event.user = user->second;
      events.push_back(event);
      users_.erase(user);
    }
  }
  bool probe = false;
  if (!outstanding_.empty()) {
    probe = outstanding_.front().probe;
    outstanding_.pop_front();
  }
  // The probe only marks the end of a batch; our own changes arrive through our own requests.
  if (probe) {
    return events;
  }
  inFlight_.erase(record.userId);
  // Even a record nobody asked for counts against the bound while its user is held.
  std::uint32_t& wanted = Wanted(record.userId);

  const auto found = users_.find(record.userId);
  RosterEvent event;
  event.kind = found == users_.end() ? RosterEvent::Kind::kJoined : RosterEvent::Kind::kChanged;
  if (found != users_.end()) {
    event.before = found->second;
  }
  User& user = users_[record.userId];
  user.id = record.userId;
  user.revision = std::max(user.revision, record.revision);
  if (record.online) user.online = *record.online;
  if (record.name) user.name = *record.name;
  if (record.trip) user.trip = *record.trip;
  if (record.userText) user.userText = *record.userText;
  if (record.globalAddress) user.globalAddress = *record.globalAddress;
  if (record.udpPort) user.udpPort = *record.udpPort;
  event.user = user;
  event.record = record;
  events.push_back(event);

  // If revision 6 was announced while the request was in flight and the answer brings 5, the user
  // is asked for again.
  if (wanted > user.revision) {
    toRequest_.insert(record.userId);
  }
  return events;
}

const User* Roster::Find(std::int32_t id) const {
  const auto user = users_.find(id);
  return user == users_.end() ? nullptr : &user->second;
}

}  // namespace vlm::client
