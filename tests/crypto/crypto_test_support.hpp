#pragma once
// Shared by the crypto tests: a scratch directory, hex, RSA test keys, and calls into the
// python3-cryptography cross-check script.
#include <sys/wait.h>

#include <cstdio>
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
#include "tests/support/temp_dir.hpp"

namespace vlm::crypto_test {

using test_support::FromHex;
using test_support::Hex;

inline std::string RandomBytes(std::size_t n) {
  CryptoPP::AutoSeededRandomPool rng;
  std::string out(n, '\0');
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(out.data()), n);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test_support::TempDir;

struct PythonResult {
  // The script's exit code, or -1 if it did not exit by itself, for instance when killed by a
  // signal.
  int status;
  // Standard output only; standard error is not captured.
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
  // The output is read to its end before pclose, as a script blocked on a full pipe would not exit
  // while we wait for it.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The newline after the last line adds no empty entry: "valid\ninvalid\n" gives two lines.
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
  // Built from the private key's own modulus and exponent, so the two files hold one pair.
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
  // The script writes both files at the given paths; the public one is read back below to fill
  // spki.
  const PythonResult r = RunCrosscheck({"keygen", std::to_string(bits), pkcs8Path, spkiPath});
  if (r.status != 0) throw std::runtime_error("python keygen failed");
  return {ReadFile(spkiPath), pkcs8Path, spkiPath};
}

}  // namespace vlm::crypto_test
