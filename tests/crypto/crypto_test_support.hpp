#pragma once
// Shared by the crypto tests: a scratch directory, hex, RSA test keys, and calls into the
// python3-cryptography cross-check script.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "tests/support/bytes.hpp"

namespace crypto_test {

using test_support::FromHex;
using test_support::Hex;

inline std::string RandomBytes(std::size_t n) {
  CryptoPP::AutoSeededRandomPool rng;
  std::string out(n, '\0');
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(out.data()), n);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vlm-crypto-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    WriteFile(File(name), bytes);
    return File(name);
  }

 private:
  std::string path_;
};

struct PythonResult {
  int status;
  std::string out;
};

// Runs tests/crypto/crypto_crosscheck.py with the interpreter that has python3-cryptography.
// Arguments are file paths and hex, so single quotes suffice.
inline PythonResult RunCrosscheck(const std::vector<std::string>& args) {
  std::string command = std::string("'") + VLM_PYTHON + "' '" + VLM_SOURCE_DIR +
                        "/tests/crypto/crypto_crosscheck.py'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An RSA pair as files the python side can load: PKCS#8 private key, SPKI public key.
struct KeyFiles {
  std::string spki;        // DER bytes
  std::string pkcs8Path;
  std::string spkiPath;
};

inline KeyFiles CryptoppKey(const TempDir& dir, const std::string& name, unsigned bits, long e) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey priv;
  priv.Initialize(rng, bits, e);
  CryptoPP::RSA::PublicKey pub;
  pub.Initialize(priv.GetModulus(), priv.GetPublicExponent());
  std::string pkcs8, spki;
  CryptoPP::StringSink privSink(pkcs8);
  priv.DEREncode(privSink);
  CryptoPP::StringSink pubSink(spki);
  pub.DEREncode(pubSink);
  return {spki, dir.Write(name + ".pkcs8", pkcs8), dir.Write(name + ".spki", spki)};
}

inline KeyFiles PythonKey(const TempDir& dir, const std::string& name, unsigned bits) {
  const std::string pkcs8Path = dir.File(name + ".pkcs8");
  const std::string spkiPath = dir.File(name + ".spki");
  const PythonResult r = RunCrosscheck({"keygen", std::to_string(bits), pkcs8Path, spkiPath});
  if (r.status != 0) throw std::runtime_error("python keygen failed");
  return {ReadFile(spkiPath), pkcs8Path, spkiPath};
}

}  // namespace crypto_test
