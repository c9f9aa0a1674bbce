/*
 * Links and unlinks the elements of a doubly linked list, keeping first, last and count_ in step.
 * Removing and emptying both set an element's links back to null, which AddItem requires of an
 * element it is given.
 */
#include "records/object_list.h"

#include <cassert>

QListElement::~QListElement() = default;

QObjectList::~QObjectList() { Empty(); }

int QObjectList::AddItem(QListElement* element) {
  // The comparison with first catches the list's sole element, whose links are both null too.
  assert(element != nullptr && element->next == nullptr &&
         element->previous == nullptr && element != first);
  element->previous = last;
  element->next = nullptr;
  if (last != nullptr) {
    last->next = element;
  } else {
    first = element;
  }
  last = element;
  ++count_;
  return 1;
}

int QObjectList::RemoveItem(QListElement* element) {
  if (element == nullptr) return 0;
  if (element->previous != nullptr) {
    element->previous->next = element->next;
  } else if (first == element) {
    first = element->next;
  } else {
    return 0;  // not in this list
  }
  if (element->next != nullptr) {
    element->next->previous = element->previous;
  } else {
    last = element->previous;
  }
  element->next = nullptr;
  element->previous = nullptr;
  --count_;
  return 1;
}

void QObjectList::Empty() {
  QListElement* element = first;
  first = nullptr;
  last = nullptr;
  count_ = 0;
  while (element != nullptr) {
    // Read before the delete, which ends the element that holds it.
    QListElement* following = element->next;
    element->next = nullptr;
    element->previous = nullptr;
    if (ownsItems) delete element;
    element = following;
  }
}
