#include "tools/qcpack/crypto/secret.h"

#include <qcpack/qcpack.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace qcpack_cli {

SecretBytes::SecretBytes(size_t capacity) : capacity_(capacity) {
  data_ = static_cast<unsigned char*>(std::calloc(capacity ? capacity : 1, 1));
  if (data_ == nullptr) throw std::bad_alloc();
  locked_ = mlock(data_, capacity_) == 0;
}

SecretBytes::~SecretBytes() { Release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

bool SecretBytes::Equals(const SecretBytes& other) const {
  if (size_ != other.size_) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < size_; ++i) diff |= data_[i] ^ other.data_[i];
  return diff == 0;
}

void SecretBytes::Release() {
  if (data_ == nullptr) return;
  QCSecureWipe(data_, capacity_);
  if (locked_) munlock(data_, capacity_);
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  locked_ = false;
}

}  // namespace qcpack_cli
