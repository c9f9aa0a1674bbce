// Memory for key material: fixed capacity (never reallocated, so never
// copied behind our back), locked in memory where allowed, wiped on release.
#ifndef QCPACK_TOOLS_SECRET_H_
#define QCPACK_TOOLS_SECRET_H_

#include <cstddef>

namespace qcpack_cli {

// Owns its memory; moved, never copied. Not shared between threads
// without the caller's own lock.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t capacity);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  const char* chars() const { return reinterpret_cast<const char*>(data_); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Sets the used length (at most the capacity).
  void resize(size_t n) { size_ = n < capacity_ ? n : capacity_; }
  bool Equals(const SecretBytes& other) const;

 private:
  void Release();
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool locked_ = false;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_SECRET_H_
