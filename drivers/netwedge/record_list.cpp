#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {

void RecordList::Initialize(std::size_t linkOffset, ksupport::SpinLockObject* lock) {
  m_head = nullptr;
  m_tail = nullptr;
  m_offset = linkOffset;
  m_count = 0;
  m_lock = lock;
}

void RecordList::Append(void* element) {
  ListLinks* links = Links(element);
  links->next = nullptr;
  links->previous = m_tail;
  if (m_tail != nullptr) {
    Links(m_tail)->next = element;
  } else {
    m_head = element;
  }
  m_tail = element;
  ++m_count;
}

void RecordList::Unlink(void* element) {
  ListLinks* links = Links(element);
  if (links->previous != nullptr) {
    Links(links->previous)->next = links->next;
  } else {
    m_head = links->next;
  }
  if (links->next != nullptr) {
    Links(links->next)->previous = links->previous;
  } else {
    m_tail = links->previous;
  }
  links->next = nullptr;
  links->previous = nullptr;
  --m_count;
}

void* RecordList::PopHead() {
  void* element = m_head;
  if (element != nullptr) Unlink(element);
  return element;
}

bool RecordList::Contains(void* element) const {
  for (void* at = m_head; at != nullptr; at = Links(at)->next) {
    if (at == element) return true;
  }
  return false;
}

bool RecordList::RemoveIfMember(void* element) {
  if (!Contains(element)) return false;
  Unlink(element);
  return true;
}

void RecordList::LockedAppend(void* element) {
  ksupport::AcquireLock(m_lock);
  Append(element);
  ksupport::ReleaseLock(m_lock);
}

bool RecordList::LockedRemoveIfMember(void* element) {
  ksupport::AcquireLock(m_lock);
  bool removed = RemoveIfMember(element);
  ksupport::ReleaseLock(m_lock);
  return removed;
}

void* RecordList::LockedPop() {
  ksupport::AcquireLock(m_lock);
  void* element = PopHead();
  ksupport::ReleaseLock(m_lock);
  return element;
}

}  // namespace netwedge
