// QListElement and QObjectList: an intrusive, ordered list.
//
// Elements link through their own next/previous pointers, so the list
// allocates nothing per element. An element is in at most one list.
#ifndef QCPACK_RECORDS_OBJECT_LIST_H_
#define QCPACK_RECORDS_OBJECT_LIST_H_

#include <cstddef>

class QListElement {
 public:
  QListElement() = default;
  QListElement(const QListElement&) = delete;
  QListElement& operator=(const QListElement&) = delete;
  virtual ~QListElement();

  QListElement* next = nullptr;
  QListElement* previous = nullptr;
};

class QObjectList {
 public:
  QObjectList() = default;
  QObjectList(const QObjectList&) = delete;
  QObjectList& operator=(const QObjectList&) = delete;
  // Calls Empty().
  virtual ~QObjectList();

  // Appends the element at the end. REQUIRES: the element is in no list.
  int AddItem(QListElement* element);
  // Unlinks the element from this list; it is not deleted.
  int RemoveItem(QListElement* element);
  // Unlinks every element, deleting each when ownsItems is set.
  void Empty();

  size_t Count() const { return count_; }

  QListElement* first = nullptr;
  QListElement* last = nullptr;
  bool ownsItems = true;

 private:
  size_t count_ = 0;
};

#endif  // QCPACK_RECORDS_OBJECT_LIST_H_
