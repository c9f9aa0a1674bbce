/*
 * Holds text as an owned heap copy with a closing zero byte and wipes it before freeing. Copies go
 * through Assign, which does not release what was there, so assignment calls Clear first; moves
 * take the pointer over and leave the source empty.
 */
#include "qcpack/qstring.h"

#include <cstring>
#include <new>

void QCSecureWipe(void* data, size_t length) {
  // Writes through a volatile pointer must be carried out, so the compiler cannot drop them
  // although the memory is freed next.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (length-- != 0) *p++ = 0;
}

QString::QString() = default;

QString::QString(const char* text) {
  if (text != nullptr) Assign(text, std::strlen(text));
}

QString::QString(const char* text, size_t length) {
  if (text != nullptr) Assign(text, length);
}

QString::QString(const QString& other) { Assign(other.text_, other.length_); }

QString& QString::operator=(const QString& other) {
  // Without this test, Clear would destroy the text about to be copied.
  if (this != &other) {
    Clear();
    Assign(other.text_, other.length_);
  }
  return *this;
}

QString::QString(QString&& other) noexcept : text_(other.text_), length_(other.length_) {
  other.text_ = nullptr;
  other.length_ = 0;
}

QString& QString::operator=(QString&& other) noexcept {
  if (this != &other) {
    Clear();
    text_ = other.text_;
    length_ = other.length_;
    other.text_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

QString::~QString() { Clear(); }

bool QString::Equals(const char* text) const {
  size_t n = text ? std::strlen(text) : 0;
  // A length of 0 skips memcmp, since text_ may be null then.
  return n == length_ && (n == 0 || std::memcmp(text_, text, n) == 0);
}

bool QString::operator==(const QString& other) const {
  return length_ == other.length_ &&
         (length_ == 0 || std::memcmp(text_, other.text_, length_) == 0);
}

void QString::Clear() {
  if (text_ != nullptr) {
    QCSecureWipe(text_, length_ + 1);
    delete[] text_;
  }
  text_ = nullptr;
  length_ = 0;
}

void QString::Assign(const char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  text_ = new char[length + 1];
  std::memcpy(text_, text, length);
  text_[length] = '\0';
  length_ = length;
}
