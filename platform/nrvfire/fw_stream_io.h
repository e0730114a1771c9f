// The engine's view of one data chunk of a TCP connection: a stream made of
// pieces of memory that belong to the engine. A plug-in reads the pieces in
// order while its callback runs and copies what it keeps.
#pragma once

#include <cstdint>

namespace NrvFire {

// One contiguous piece of a chunk.
struct FW_STREAM_PIECE {
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
};

// The pieces of one chunk, in stream order.
class IStreamData {
 public:
  // Number of pieces.
  virtual std::uint32_t GetPieceCount() const = 0;
  // Sum of the pieces' lengths as the engine announces it.
  virtual std::uint64_t GetTotalLength() const = 0;
  // The piece at `index` (0 first); false, `piece` untouched, past the last.
  virtual bool GetPiece(std::uint32_t index, FW_STREAM_PIECE* piece) const = 0;

 protected:
  ~IStreamData() = default;
};

// The stream I/O of a data callback.
class IStreamIo {
 public:
  // The chunk's stream; null when the callback carries no data. Owned by the
  // engine, valid for the callback.
  virtual const IStreamData* GetStream() const = 0;

 protected:
  ~IStreamIo() = default;
};

}  // namespace NrvFire
