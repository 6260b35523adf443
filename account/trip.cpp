/*
 * Turns a source text into a short trip by hashing it and mapping the leading digest bytes to
 * characters, so equal sources give equal trips.
 */
#include <cryptopp/sha.h>

#include "account/account.hpp"

namespace vlm::account {

namespace {

// '(' and ')' each stand twice in it; the length is part of the mapping.
constexpr char kTripAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.:;@#$%&_()=*{}~+-!?[]()^/";
// Leaves out the terminating null, which must not be picked as a character.
constexpr std::size_t kTripAlphabetSize = sizeof(kTripAlphabet) - 1;
static_assert(kTripAlphabetSize == 78, "the trip alphabet has 78 characters");

constexpr std::size_t kTripLength = 20;

}  // namespace

std::string MakeTrip(const std::string& source) {
  CryptoPP::byte digest[CryptoPP::SHA512::DIGESTSIZE];
  CryptoPP::SHA512().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(source.data()),
                                     source.size());
  std::string trip;
  trip.reserve(kTripLength);
  for (std::size_t i = 0; i < kTripLength; ++i) {
    // Byte 200 gives 200 % 78 = 44, which is 'S'. The digest has 64 bytes, so the index stays
    // inside it.
    trip += kTripAlphabet[digest[i] % kTripAlphabetSize];
  }
  return trip;
}

}  // namespace vlm::account
