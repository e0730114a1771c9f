#include "sockfilter/core/request_id.h"

#include <random>

namespace sockfilter {

std::uint32_t RequestIdGenerator::Next() {
  if (++m_counter > kCounterLimit) m_counter = 1;
  std::minstd_rand generator(m_previous);
  const std::uint32_t id = m_counter * 100 + static_cast<std::uint32_t>((generator() + 1) % 99);
  m_previous = id;
  return id;
}

}  // namespace sockfilter
