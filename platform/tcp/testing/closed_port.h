// For tests: a loopback port with nobody listening on it.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/tcp/tcp_stream.h"

namespace platform::tcp::testing {

// A port the system just gave a listener and took back, so nothing answers
// a connect to it (for as long as no one else takes it).
inline std::uint16_t ClosedPort() {
  TcpListener probe;
  EXPECT_EQ(probe.Listen(0, 1), 0);
  const std::uint16_t port = probe.Port();
  probe.Close();
  return port;
}

}  // namespace platform::tcp::testing
