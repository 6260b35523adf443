// The client's half of the key exchange against the server's SessionCipher, and key files
// written by an independent implementation (the openssl command line).
#include "client/client_key.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include "crypto/session_cipher.hpp"
#include "protocol/commands.hpp"
#include "protocol/frame_codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlm::client {

namespace {

std::string WithoutDelimiter(const std::string& frame) { return frame.substr(0, frame.size() - 1); }

const client::ClientKey& SharedKey() {
  static const client::ClientKey key = client::ClientKey::Generate(2048);
  return key;
}

TEST(ClientKey, OpensWhatTheServerSealsAndBothStreamsAgree) {
  const client::ClientKey& key = SharedKey();
  EXPECT_EQ(key.ModulusBits(), 2048u);

  crypto::SessionCipher server;
  server.LoadPeerKey(key.PublicKeyDer());
  const std::string sealed = server.SealKeyMaterial();
  ASSERT_EQ(sealed.size(), 256u);
  const client::KeyMaterial material = key.OpenKeyMaterial(sealed);
  EXPECT_EQ(material.key, server.Key());
  EXPECT_EQ(material.iv, server.Iv());

  // Streams built from the material mirror the server's in both directions, frame after frame.
  crypto::SessionCipher ours(material.key, material.iv);
  for (const std::string& body : {std::string("a"), std::string(40, 'x'), std::string(300, '~'),
                                  std::string(17, '\x7d')}) {
    const protocol::Command up(protocol::kJsonMessage, body);
    const protocol::Command atServer =
        protocol::DecodeFrame(WithoutDelimiter(protocol::EncodeFrame(up, ours, true)), server);
    EXPECT_EQ(atServer.header(), protocol::kJsonMessage);
    EXPECT_EQ(atServer.body(), body);

    const protocol::Command down(protocol::kStageInfo, body);
    const protocol::Command atClient =
        protocol::DecodeFrame(WithoutDelimiter(protocol::EncodeFrame(down, server, true)), ours);
    EXPECT_EQ(atClient.header(), protocol::kStageInfo);
    EXPECT_EQ(atClient.body(), body);
  }
}

TEST(ClientKey, RefusesSealedBytesThatAreNotOurKeyMaterial) {
  const client::ClientKey& key = SharedKey();
  crypto::SessionCipher other;
  other.LoadPeerKey(client::ClientKey::Generate(2048).PublicKeyDer());
  EXPECT_THROW(key.OpenKeyMaterial(other.SealKeyMaterial()), std::runtime_error);
  // A number above our modulus: the private-key operation itself refuses it.
  EXPECT_THROW(key.OpenKeyMaterial(std::string(256, '\xff')), std::runtime_error);
  EXPECT_THROW(key.OpenKeyMaterial(std::string(255, 'x')), std::runtime_error);
  EXPECT_THROW(key.OpenKeyMaterial(""), std::runtime_error);

  // Well-formed OAEP of 16 bytes instead of the 32 of key and IV.
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor{CryptoPP::RSA::PublicKey(key.PrivateKey())};
  std::string shortSealed(encryptor.FixedCiphertextLength(), '\0');
  const std::string sixteen(16, 'k');
  encryptor.Encrypt(rng, reinterpret_cast<const CryptoPP::byte*>(sixteen.data()), sixteen.size(),
                    reinterpret_cast<CryptoPP::byte*>(&shortSealed[0]));
  EXPECT_THROW(key.OpenKeyMaterial(shortSealed), std::runtime_error);
}

class KeyFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  static int Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }
  static std::string Read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  const test_support::TempDir dir_;
};

TEST_F(KeyFiles, ReadsPkcs8AndPkcs1KeysWrittenByOpenssl) {
  struct Case {
    const char* name;
    const char* generate;
  } cases[] = {
      {"pkcs8.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "},
      {"pkcs1.pem", "openssl genrsa -traditional -out "},
  };
  for (const Case& c : cases) {
    const std::string pem = Path(c.name);
    ASSERT_EQ(Run(c.generate + pem), 0) << c.name;
    ASSERT_EQ(Run("openssl pkey -in " + pem + " -pubout -outform DER -out " + pem + ".der"), 0);
    const client::ClientKey key = client::ClientKey::FromPemFile(pem);
    EXPECT_EQ(key.PublicKeyDer(), Read(pem + ".der")) << c.name;
  }
  EXPECT_NE(Read(Path("pkcs1.pem")).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
}

TEST_F(KeyFiles, WritesKeysThatOpensslAndWeReadBack) {
  const client::ClientKey& key = SharedKey();
  const std::string pem = Path("ours.pem");
  std::ofstream(pem) << key.PrivateKeyPem();
  EXPECT_EQ(client::ClientKey::FromPemFile(pem).PublicKeyDer(), key.PublicKeyDer());
  ASSERT_EQ(Run("openssl pkey -in " + pem + " -pubout -outform DER -out " + pem + ".der"), 0);
  EXPECT_EQ(Read(pem + ".der"), key.PublicKeyDer());
}

TEST_F(KeyFiles, RefusesWhatIsNotAnUnencryptedRsaKey) {
  ASSERT_EQ(Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes128 -pass pass:x -out " +
                Path("encrypted.pem")), 0);
  ASSERT_EQ(Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                Path("ec.pem")), 0);
  std::ofstream(Path("garbage.pem")) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::ofstream(Path("text.pem")) << "hello\n";
  for (const char* name : {"encrypted.pem", "ec.pem", "garbage.pem", "text.pem", "missing.pem"}) {
    EXPECT_THROW(client::ClientKey::FromPemFile(Path(name)), std::runtime_error) << name;
  }
}

}  // namespace

}  // namespace vlm::client
