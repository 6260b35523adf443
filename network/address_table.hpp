#pragma once
// A bounded table of values per peer address (an IPv4 address and its IPv6-mapped form are one
// address). What one address does must not cost memory without bound, however many addresses
// there are: when the table is full, a new address takes the place of the one used longest ago.
// One thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace vlm::network {

template <typename Value>
class AddressTable {
 public:
  // At least one entry.
  explicit AddressTable(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

  AddressTable(const AddressTable&) = delete;
  AddressTable& operator=(const AddressTable&) = delete;

  // The address's entry, made as Value{} if it has none, now the most recently used. Making one
  // in a full table drops the entry used longest ago.
  Value& Touch(const boost::asio::ip::address& address) {
    const Key key = KeyOf(address);
    const auto found = index_.find(key);
    if (found != index_.end()) {
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->second;
    }
    if (index_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(key, Value{});
    index_.emplace(key, entries_.begin());
    return entries_.front().second;
  }

  // The address's entry without making or moving it; null if it has none.
  Value* Find(const boost::asio::ip::address& address) {
    const auto found = index_.find(KeyOf(address));
    return found == index_.end() ? nullptr : &found->second->second;
  }

  void Erase(const boost::asio::ip::address& address) {
    const auto found = index_.find(KeyOf(address));
    if (found == index_.end()) return;
    entries_.erase(found->second);
    index_.erase(found);
  }

  std::size_t Size() const { return index_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  using Key = std::array<unsigned char, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
  };

  // An IPv4 address as its IPv6-mapped form, ::ffff:a.b.c.d.
  static Key KeyOf(const boost::asio::ip::address& address) {
    if (address.is_v6()) return address.to_v6().to_bytes();
    Key key{};
    key[10] = 0xFF;
    key[11] = 0xFF;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(key.data() + 12, bytes.data(), bytes.size());
    return key;
  }

  std::size_t capacity_;
  // Most recently used first.
  std::list<std::pair<Key, Value>> entries_;
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, KeyHash> index_;
};

}  // namespace vlm::network
