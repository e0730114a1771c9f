// What every transfer of the HTTP and FTP layer shares: its time-outs and the
// two ends that the caller's data flows through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::http {

// Every transfer has all three; a value of 0 means the default, so a transfer
// can never wait for ever on a server that stopped answering.
struct Timeouts {
  // Making the connection, and for active FTP the server's data connection.
  std::uint32_t connectMs = 30000;
  // The longest stretch in which not a byte moves. Counted in whole seconds
  // (rounded up), at least one.
  std::uint32_t receiveMs = 30000;
  // The whole transfer, redirects included.
  std::uint32_t transferMs = 600000;
};

// Takes the body of a response or of a downloaded file.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // HTTP only: once, with the final response's status code (0 when none could
  // be read), before its first body byte, or at the end of a transfer that
  // completed without body. False: the body is not wanted; the transfer stops
  // there and counts as complete.
  virtual bool Begin(int status) = 0;
  // One piece of the body, in order. False stops the transfer with
  // ERROR_INTERNET_OPERATION_CANCELLED.
  virtual bool Write(const char* data, std::size_t size) = 0;
};

// Gives the bytes of an upload.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to `size` bytes; 0 at the end, -1 on a read error (the upload
  // then stops with ERROR_INTERNET_OPERATION_CANCELLED).
  virtual std::ptrdiff_t Read(char* buffer, std::size_t size) = 0;
};

}  // namespace platform::http
