#pragma once
// The in-memory user records: every field carries the revision at which it last changed.
// Only the event loop's thread reads and changes them, so the store takes no lock.
// (Public interface; the account store owns and may extend the private part.)
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vlm::account {

// 20 characters of the trip alphabet from the SHA-512 digest of the source text.
std::string MakeTrip(const std::string& source);

class Account {
 public:
  // Keys are not indexed: a client that logs in again always registers as a new user.
  std::uint32_t Register(const std::string& publicKey);
  void Remove(std::uint32_t userId);

  void SetOnline(std::uint32_t userId);
  void SetOffline(std::uint32_t userId);
  void SetGlobalAddress(std::uint32_t userId, const std::string& address);
  void SetUdpPort(std::uint32_t userId, std::uint16_t port);
  void SetName(std::uint32_t userId, const std::string& name);
  void SetTrip(std::uint32_t userId, const std::string& source);
  void SetUserText(std::uint32_t userId, const std::string& text);
  void ApplyFieldList(std::uint32_t userId, const std::string& fieldList);

  std::uint32_t GetRevision(std::uint32_t userId) const;
  std::string GetPublicKey(std::uint32_t userId) const;
  std::string ChangesSince(std::uint32_t userId, std::uint32_t knownRevision) const;
  std::vector<std::uint32_t> UserIds() const;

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
