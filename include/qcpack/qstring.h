// QString: the text in which key texts and plug-in names travel.
//
// The storage is wiped before it is released, so a key text held in a
// QString never lingers in freed memory.
#ifndef QCPACK_QSTRING_H_
#define QCPACK_QSTRING_H_

#include <cstddef>

#include "qcpack/export.h"

class QCPACK_EXPORT QString {
 public:
  QString();
  QString(const char* text);  // NOLINT: built from literals like "CMP".
  // Text of a known length; it may hold any bytes, zero bytes included.
  QString(const char* text, size_t length);
  QString(const QString& other);
  QString& operator=(const QString& other);
  QString(QString&& other) noexcept;
  QString& operator=(QString&& other) noexcept;
  virtual ~QString();

  // Zero-terminated characters; valid until the text changes or dies.
  const char* Text() const { return text_ ? text_ : ""; }
  size_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  bool Equals(const char* text) const;
  bool operator==(const QString& other) const;

  // Wipes and releases the text; the string is empty afterwards.
  void Clear();

 private:
  void Assign(const char* text, size_t length);

  char* text_ = nullptr;
  size_t length_ = 0;
};

// Overwrites memory in a way the optimiser may not remove.
QCPACK_EXPORT void QCSecureWipe(void* data, size_t length);

#endif  // QCPACK_QSTRING_H_
