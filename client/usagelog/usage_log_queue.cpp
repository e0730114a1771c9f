#include "client/usagelog/usage_log_queue.h"

#include <cstdint>
#include <utility>

namespace client::usagelog {

UsageLogQueue& UsageLogQueue::Instance() {
  static UsageLogQueue queue;
  return queue;
}

std::wstring UsageLogQueue::CapLine(std::wstring line) {
  // Text here holds one code point a character; one beyond U+FFFF takes two
  // UTF-16 units and is kept or dropped whole.
  std::size_t units = 0;
  std::size_t keep = 0;
  for (; keep < line.size(); ++keep) {
    const std::size_t width = static_cast<std::uint32_t>(line[keep]) > 0xFFFF ? 2 : 1;
    if (units + width > kMaxLineUnits) break;
    units += width;
  }
  if (keep == line.size()) return line;
  // Too long: room for the line feed that ends it.
  while (units + 1 > kMaxLineUnits) {
    --keep;
    units -= static_cast<std::uint32_t>(line[keep]) > 0xFFFF ? 2 : 1;
  }
  line.resize(keep);
  line += L'\n';
  return line;
}

bool UsageLogQueue::Push(std::wstring line, bool* alone) {
  line = CapLine(std::move(line));
  std::lock_guard lock(m_lock);
  if (alone != nullptr) *alone = m_lines.empty();
  if (m_units + line.size() > kMaxQueuedUnits) {
    ++m_dropped;
    return false;
  }
  m_units += line.size();
  m_lines.push_back(std::move(line));
  return true;
}

std::optional<std::wstring> UsageLogQueue::Pop() {
  std::lock_guard lock(m_lock);
  if (m_lines.empty()) return std::nullopt;
  std::wstring line = std::move(m_lines.front());
  m_lines.pop_front();
  m_units -= line.size();
  return line;
}

std::size_t UsageLogQueue::PopInto(std::vector<std::wstring>& lines, std::size_t most) {
  std::lock_guard lock(m_lock);
  std::size_t moved = 0;
  for (; moved < most && !m_lines.empty(); ++moved) {
    m_units -= m_lines.front().size();
    lines.push_back(std::move(m_lines.front()));
    m_lines.pop_front();
  }
  return moved;
}

std::size_t UsageLogQueue::TakeDropped() {
  std::lock_guard lock(m_lock);
  return std::exchange(m_dropped, 0);
}

std::size_t UsageLogQueue::Count() const {
  std::lock_guard lock(m_lock);
  return m_lines.size();
}

}  // namespace client::usagelog
