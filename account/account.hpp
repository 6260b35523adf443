#pragma once
// The in-memory user records. Every field carries the revision at which it last changed, and a
// user's revision (field 0) is the highest of them, so a client that holds revision R fetches
// ChangesSince(R). User ids are handed out from 1 upward; id 0 is no user, and a setter called
// with it logs "Invalid session id" and changes nothing. Only the event loop's thread reads and
// changes the records, so the store takes no lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vlm::account {

// 20 characters of the trip alphabet from the SHA-512 digest of the source text.
std::string MakeTrip(const std::string& source);

class Account {
 public:
  // A new user at revision 1, named "???". Keys are not indexed: a client that logs in again
  // always registers as a new user.
  std::uint32_t Register(const std::string& publicKey);
  void Remove(std::uint32_t userId);

  void SetOnline(std::uint32_t userId);
  void SetOffline(std::uint32_t userId);
  void SetGlobalAddress(std::uint32_t userId, const std::string& address);
  void SetUdpPort(std::uint32_t userId, std::uint16_t port);
  // Taken when 1 to their maximum bytes long (protocol/fields.hpp); the trip is stored as
  // MakeTrip(source). A refused or unchanged value changes no revision.
  void SetName(std::uint32_t userId, const std::string& name);
  void SetTrip(std::uint32_t userId, const std::string& source);
  void SetUserText(std::uint32_t userId, const std::string& text);
  // Join's list, read leniently: name, trip and user text as their setters take them.
  void ApplyFieldList(std::uint32_t userId, const std::string& fieldList);

  std::uint32_t GetRevision(std::uint32_t userId) const;
  std::string GetPublicKey(std::uint32_t userId) const;
  // The change record: user id, revision, then each field changed after knownRevision as its
  // 16-bit id and stored value. Empty when the user's revision is not above knownRevision.
  std::string ChangesSince(std::uint32_t userId, std::uint32_t knownRevision) const;
  std::vector<std::uint32_t> UserIds() const;

  // With bump, a change takes the user's next revision; once at 2^32 - 1 a user takes no more
  // bumped changes, as one more would wrap to 0, which reads as no record.
  void SetField(std::uint32_t userId, std::int32_t fieldId, char value, bool bump);
  void SetField(std::uint32_t userId, std::int32_t fieldId, std::uint16_t value, bool bump);
  void SetField(std::uint32_t userId, std::int32_t fieldId, std::uint32_t value, bool bump);
  void SetField(std::uint32_t userId, std::int32_t fieldId, const std::string& value, bool bump);

 private:
  static constexpr std::uint32_t kLastRevision = 0xFFFFFFFFu;

  struct Field {
    std::uint32_t revision = 0;  // revision of the last bumped change; 0 if never bumped
    std::string value;           // already in its payload encoding
  };
  using Record = std::map<std::int32_t, Field>;

  // The one body of the four SetField forms; Value selects the decoder and encoder.
  template <typename Value>
  void Change(std::uint32_t userId, std::int32_t fieldId, const Value& value, bool bump);
  const Field* FindField(std::uint32_t userId, std::int32_t fieldId) const;

  std::map<std::uint32_t, Record> users_;
  std::uint32_t nextUserId_ = 0;
};

}  // namespace vlm::account
