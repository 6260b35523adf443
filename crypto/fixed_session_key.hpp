#pragma once
// Fuzz builds only (VLM_FUZZ): every SessionCipher made without key material takes this key and
// IV instead of random ones, so that a fuzz target can encrypt the frames it sends a session and
// read the ones it gets back. Outside fuzz builds this header declares nothing and no such key
// exists in the program.
#include <string>

#ifdef VLM_FUZZ_BUILD
namespace vlm::crypto {

const std::string& FixedSessionKey();
const std::string& FixedSessionIv();

}  // namespace vlm::crypto
#endif
