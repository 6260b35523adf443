/*
 * Keeps each user's record as a map from field id to encoded value, and reports what changed after
 * a given revision. The named setters check or convert their input and pass it to a SetField form,
 * which forwards to Change, where fields are created and overwritten. Change compares, encodes and
 * stores, then moves the user's revision on if the caller asked for a bump. ChangesSince reads the
 * same map back and joins the stored bytes into one record. Register should come first, because
 * Change starts a record for a nonzero id that has none.
 */
#include "account/account.hpp"

#include "logging/logger.hpp"
#include "protocol/encoding.hpp"
#include "protocol/field_list.hpp"
#include "protocol/fields.hpp"

namespace vlm::account {

namespace {

// A stored value is compared after decoding it as the type of the new value, so only the
// bytes of that type's encoding take part (a string by length and content).
bool Holds(std::string stored, char value) { return protocol::DecodeU8(stored) == value; }
bool Holds(std::string stored, std::uint16_t value) { return protocol::DecodeU16(stored) == value; }
bool Holds(std::string stored, std::uint32_t value) {
  // The cast makes the comparison unsigned whichever integer type the decoder returns, so values
  // from 2^31 up still match.
  return static_cast<std::uint32_t>(protocol::DecodeU32(stored)) == value;
}
bool Holds(std::string stored, const std::string& value) {
  return protocol::DecodeString(stored) == value;
}

// Overloads parallel to Holds: Change picks both by the type of its value, so a field is compared
// and written in the same encoding.
std::string Encode(char value) { return protocol::EncodeU8(value); }
std::string Encode(std::uint16_t value) { return protocol::EncodeU16(value); }
std::string Encode(std::uint32_t value) { return protocol::EncodeU32(value); }
std::string Encode(const std::string& value) { return protocol::EncodeString(value); }

}  // namespace

std::uint32_t Account::Register(const std::string& publicKey) {
  // Incrementing first makes the first id 1 and keeps 0 free. Remove does not give an id back to
  // this counter.
  const std::uint32_t userId = ++nextUserId_;
  // No revision is stored yet, so it reads as 0 and this bump gives both the name and the user
  // revision 1.
  SetField(userId, protocol::kFieldName, std::string("???"), true);
  // Without a bump the key keeps field revision 0, which is never above a knownRevision, so this
  // write does not put the key into a change record.
  SetField(userId, protocol::kFieldPublicKey, publicKey, false);
  // The name's bump has already stored 1, so Change finds the value held and returns early.
  SetField(userId, protocol::kFieldRevision, std::uint32_t{1}, false);
  return userId;
}

void Account::Remove(std::uint32_t userId) {
  users_.erase(userId);
}

void Account::SetOnline(std::uint32_t userId) {
  SetField(userId, protocol::kFieldOnline, char{1}, true);
}

void Account::SetOffline(std::uint32_t userId) {
  SetField(userId, protocol::kFieldOnline, char{0}, true);
}

void Account::SetGlobalAddress(std::uint32_t userId, const std::string& address) {
  SetField(userId, protocol::kFieldGlobalAddress, address, true);
}

void Account::SetUdpPort(std::uint32_t userId, std::uint16_t port) {
  SetField(userId, protocol::kFieldUdpPort, port, true);
}

void Account::SetName(std::uint32_t userId, const std::string& name) {
  if (protocol::FieldLengthAccepted(name, protocol::kMaxNameBytes)) {
    SetField(userId, protocol::kFieldName, name, true);
  }
}

void Account::SetTrip(std::uint32_t userId, const std::string& source) {
  if (protocol::FieldLengthAccepted(source, protocol::kMaxTripSourceBytes)) {
    // The length limit applies to the source text, not to the trip. The same source gives the same
    // trip, so sending it again bumps nothing.
    SetField(userId, protocol::kFieldTrip, MakeTrip(source), true);
  }
}

void Account::SetUserText(std::uint32_t userId, const std::string& text) {
  if (protocol::FieldLengthAccepted(text, protocol::kMaxUserTextBytes)) {
    SetField(userId, protocol::kFieldUserText, text, true);
  }
}

// Read by the shared decoders' rules: whatever the list holds, it reads as something.
void Account::ApplyFieldList(std::uint32_t userId, const std::string& fieldList) {
  // Entries are applied in the order returned, so if an id comes twice the later accepted value
  // stands.
  for (const protocol::FieldEntry& entry :
       protocol::ReadFieldList(fieldList, protocol::PayloadReader::Mode::kLenient)) {
    switch (entry.fieldId) {
      case protocol::kFieldName:
        SetName(userId, entry.value);
        break;
      case protocol::kFieldTrip:
        SetTrip(userId, entry.value);
        break;
      case protocol::kFieldUserText:
        SetUserText(userId, entry.value);
        break;
      // Other ids are skipped, so a list cannot set the online state, address, port, key or
      // revision.
      default:
        break;
    }
  }
}

std::uint32_t Account::GetRevision(std::uint32_t userId) const {
  const Field* field = FindField(userId, protocol::kFieldRevision);
  if (field == nullptr) {
    return 0;
  }
  // The decoder gets a copy, so whatever it does to its argument leaves the stored bytes as they
  // were.
  std::string value = field->value;
  return static_cast<std::uint32_t>(protocol::DecodeU32(value));
}

std::string Account::GetPublicKey(std::uint32_t userId) const {
  const Field* field = FindField(userId, protocol::kFieldPublicKey);
  if (field == nullptr) {
    return std::string();
  }
  std::string value = field->value;
  return protocol::DecodeString(value);
}

std::string Account::ChangesSince(std::uint32_t userId, std::uint32_t knownRevision) const {
  const std::uint32_t current = GetRevision(userId);
  // An unknown user has revision 0 and so ends here even when knownRevision is 0.
  if (current <= knownRevision) {
    return std::string();
  }
  std::string record = protocol::EncodeU32(userId) + protocol::EncodeU32(current);
  const auto user = users_.find(userId);
  if (user != users_.end()) {
    for (const auto& [fieldId, field] : user->second) {
      // With the name changed at revision 1 and the online state at 2, knownRevision 1 yields the
      // online state alone.
      if (field.revision > knownRevision) {
        record += protocol::EncodeU16(static_cast<std::uint16_t>(fieldId));
        record += field.value;
      }
    }
  }
  return record;
}

// Ids come out ascending, the map's order. The list is a copy, so a caller may remove users while
// walking it.
std::vector<std::uint32_t> Account::UserIds() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(users_.size());
  for (const auto& entry : users_) {
    ids.push_back(entry.first);
  }
  return ids;
}

// Setting a field to the value it holds is no change and never bumps. A bumped change gives
// the field the user's next revision and then stores that revision through this same setter.
template <typename Value>
void Account::Change(std::uint32_t userId, std::int32_t fieldId, const Value& value, bool bump) {
  // Refused before the map is touched, because users_[0] would create a record for no user.
  if (userId == 0) {
    logging::LogError("Invalid session id");
    return;
  }
  const Field* existing = FindField(userId, fieldId);
  if (existing != nullptr && Holds(existing->value, value)) {
    return;
  }
  // One more would wrap to 0: the user could never be fetched again, and its logout would
  // leave the record behind.
  if (bump && GetRevision(userId) == kLastRevision) {
    return;
  }
  // Creates the user's record and the field where missing. Without a bump, an existing field keeps
  // its earlier revision although its value changes.
  Field& field = users_[userId][fieldId];
  field.value = Encode(value);
  if (bump) {
    // At user revision 4, the changed field gets 5 and then field 0 is set to 5. Passing false
    // there ends the recursion after one level; a bump would make the revision field raise itself
    // again.
    const std::uint32_t next = GetRevision(userId) + 1;
    field.revision = next;
    SetField(userId, protocol::kFieldRevision, next, false);
  }
}

// These four forms instantiate Change, whose body is in this file. The argument's type selects the
// form, so callers write char{1} or std::uint32_t{1}; a plain int would be ambiguous.
void Account::SetField(std::uint32_t userId, std::int32_t fieldId, char value, bool bump) {
  Change(userId, fieldId, value, bump);
}

void Account::SetField(std::uint32_t userId, std::int32_t fieldId, std::uint16_t value, bool bump) {
  Change(userId, fieldId, value, bump);
}

void Account::SetField(std::uint32_t userId, std::int32_t fieldId, std::uint32_t value, bool bump) {
  Change(userId, fieldId, value, bump);
}

void Account::SetField(std::uint32_t userId, std::int32_t fieldId, const std::string& value,
                       bool bump) {
  Change(userId, fieldId, value, bump);
}

// Uses find rather than operator[], so looking up a missing user or field creates nothing. The
// pointer leads into the map and is valid until that field or its user is erased.
const Account::Field* Account::FindField(std::uint32_t userId, std::int32_t fieldId) const {
  const auto user = users_.find(userId);
  if (user == users_.end()) {
    return nullptr;
  }
  const auto field = user->second.find(fieldId);
  return field == user->second.end() ? nullptr : &field->second;
}

}  // namespace vlm::account
