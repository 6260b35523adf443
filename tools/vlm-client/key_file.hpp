#pragma once
// The --key file: a PEM private key, created with a new key when it does not exist.
#include "client/client_key.hpp"
#include "tools/vlm-client/options.hpp"

namespace vlm::cli {

// A new 2048-bit key per run without --key. A key file that cannot be read or written is a
// UsageError.
client::ClientKey LoadKey(const SessionOptions& options);

}  // namespace vlm::cli
