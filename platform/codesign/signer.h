// Making signatures: what the signing tool and the tests use. The programs themselves only verify.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/codesign/signature_format.h"

namespace pellora::platform::codesign {

// An Ed25519 private key.
class SigningKey {
 public:
  SigningKey(SigningKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  static Result<SigningKey> generate();
  // Reads a PEM private key file; refuses any key type but Ed25519.
  static Result<SigningKey> load_pem(const std::string& path);
  // Writes the private key (mode 0600, refusing to replace an existing file) and the public key as PEM.
  Status write_pem(const std::string& private_path, const std::string& public_path) const;

  PublicKey public_key() const;
  Result<SignatureBytes> sign(std::span<const uint8_t> message) const;

 private:
  explicit SigningKey(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY
};

// Reads the raw Ed25519 key out of a PEM public key file.
Result<PublicKey> load_public_key_pem(const std::string& path);

// Signs the program at input_path and writes the signed program to output_path (which may be the same path;
// the file is replaced atomically and keeps the input's permissions). An existing signature is replaced.
Status sign_program_file(const std::string& input_path, const std::string& output_path,
                         std::string_view identifier, std::string_view team_identifier, const SigningKey& key);

}  // namespace pellora::platform::codesign
