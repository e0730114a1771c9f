#include "core/service/connection/stream_buffer.h"

#include <algorithm>
#include <limits>

#include "core/service/helpers/core_url.h"

namespace core::service {

std::unique_ptr<CStreamBuffer> CStreamBuffer::GetStream(const NrvFire::IStreamIo* io) {
  auto buffer = std::make_unique<CStreamBuffer>(io);
  if (buffer->length() == 0) return nullptr;
  return buffer;
}

CStreamBuffer::CStreamBuffer(const NrvFire::IStreamIo* io) {
  const NrvFire::IStreamData* stream = io != nullptr ? io->GetStream() : nullptr;
  if (stream == nullptr) return;
  const std::uint64_t total = stream->GetTotalLength();
  const std::uint32_t pieces = stream->GetPieceCount();
  if (total == 0 || pieces == 0) return;

  NrvFire::FW_STREAM_PIECE piece;
  if (pieces == 1) {
    if (!stream->GetPiece(0, &piece) || piece.data == nullptr) return;
    // A total larger than the piece would read past the engine's memory.
    length_ = std::min(total, piece.length);
    data_ = piece.data;
    text_.assign(reinterpret_cast<const char*>(data_), static_cast<std::size_t>(length_));
    return;
  }

  // Copied piece by piece up to the announced total; when the pieces hold
  // less, the buffer is that much shorter rather than padded with junk.
  for (std::uint32_t i = 0; i < pieces && text_.size() < total; ++i) {
    if (!stream->GetPiece(i, &piece) || piece.data == nullptr) continue;
    const std::uint64_t missing = total - text_.size();
    const std::uint64_t take = std::min(missing, piece.length);
    text_.append(reinterpret_cast<const char*>(piece.data), static_cast<std::size_t>(take));
  }
  owned_ = true;
  data_ = reinterpret_cast<const std::uint8_t*>(text_.data());
  length_ = text_.size();
}

CStreamBuffer::CStreamBuffer(std::string bytes) : text_(std::move(bytes)) { TakeOwnership(); }

CStreamBuffer::CStreamBuffer(const std::uint8_t* bytes, std::size_t length) {
  if (bytes != nullptr) text_.assign(reinterpret_cast<const char*>(bytes), length);
  TakeOwnership();
}

void CStreamBuffer::TakeOwnership() {
  owned_ = true;
  length_ = text_.size();
  data_ = length_ != 0 ? reinterpret_cast<const std::uint8_t*>(text_.data()) : nullptr;
}

std::string CStreamBuffer::GetPrintableText() const {
  std::string printable = text_;
  std::replace(printable.begin(), printable.end(), '\0', '\xFF');
  printable.push_back('\0');
  return printable;
}

std::string CStreamBuffer::GetDecodedText() const {
  std::string printable = GetPrintableText();
  if (printable.find('%') == std::string::npos) return printable;
  return PercentDecode(printable);
}

bool CStreamBuffer::Append(const std::uint8_t* bytes, std::size_t count) {
  if (data_ == nullptr) return false;
  if (count == 0) return true;
  if (bytes == nullptr || count > text_.max_size() - text_.size()) return false;
  // text_ already holds the bytes (a copy of the engine's memory when not
  // owned), so appending to it is the new owned copy.
  text_.append(reinterpret_cast<const char*>(bytes), count);
  TakeOwnership();
  return true;
}

}  // namespace core::service
