// SHA-256 in lower-case hex, as the viewer page reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace transfer_test {

// Computes SHA-256 through OpenSSL and returns it as lower-case hex, for bytes in memory, for
// bytes that arrive in pieces and for files. Each route ends in this function, which writes the
// high four bits of a byte before the low four, so 0x3A becomes 3a. Files are fed to the
// incremental hash in blocks of 1 MiB and so are never held whole.
inline std::string hex_digest(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

inline std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_digest(digest, size);
}

// SHA-256 of bytes that arrive in pieces, for payloads too large to keep whole.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // The object owns its context, and a copy would free it a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    bytes_ += bytes.size();
  }
  std::uint64_t bytes() const { return bytes_; }
  // Finishes the context, so call it once, after the last add.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return hex_digest(digest, size);
  }

 private:
  EVP_MD_CTX* ctx_;
  std::uint64_t bytes_ = 0;
};

inline std::string sha256_of_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  // The last block is usually short: the read then fails but gcount still tells how many bytes
  // came, and they must be hashed too.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  return hash.hex();
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace transfer_test
