/*
 * Hashes bytes with OpenSSL's one-shot digest call and spells the result as hexadecimal text,
 * stopping the program if the digest fails.
 */
#include "npu-test-ir/md5_digest.h"

#include <openssl/evp.h>

#include "base/panic.h"

namespace npu_test_ir {

std::string md5_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    base::panic("the MD5 digest failed");
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: 0xA3 becomes "a3".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace npu_test_ir
