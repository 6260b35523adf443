// The fixed session key that lets fuzz targets encrypt their own frames exists in fuzz builds
// only: the server that ships draws a key per session and has no such symbol.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "crypto/session_cipher.hpp"

namespace vlm::fuzz {
namespace {

std::string Symbols(const std::string& binary) {
  std::string out;
  const std::string command = "nm -C '" + binary + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 65536> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

TEST(FixedSessionKey, IsAbsentFromTheShippedServer) {
  const std::string symbols = Symbols(VLM_BIN_DIR "/vlm-server");
  // A stripped or unreadable binary would pass the check below for the wrong reason.
  ASSERT_NE(symbols.find("vlm::crypto::SessionCipher::SessionCipher()"), std::string::npos)
      << symbols.substr(0, 500);
  EXPECT_EQ(symbols.find("FixedSessionKey"), std::string::npos);
  EXPECT_EQ(symbols.find("FixedSessionIv"), std::string::npos);
}

TEST(FixedSessionKey, SessionsOfThisBuildDrawTheirOwnKeys) {
  const crypto::SessionCipher a;
  const crypto::SessionCipher b;
  EXPECT_NE(a.Key() + a.Iv(), b.Key() + b.Iv());
}

}  // namespace
}  // namespace vlm::fuzz
