#include "core/service/connection/stream_buffer.h"

#include <algorithm>
#include <limits>
#include <utility>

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
    m_length = std::min(total, piece.length);
    m_data = piece.data;
    return;
  }

  // Copied piece by piece up to the announced total; when the pieces hold
  // less, the buffer is that much shorter rather than padded with junk.
  for (std::uint32_t i = 0; i < pieces && m_text.size() < total; ++i) {
    if (!stream->GetPiece(i, &piece) || piece.data == nullptr) continue;
    const std::uint64_t missing = total - m_text.size();
    const std::uint64_t take = std::min(missing, piece.length);
    m_text.append(reinterpret_cast<const char*>(piece.data), static_cast<std::size_t>(take));
  }
  m_owned = true;
  m_data = reinterpret_cast<const std::uint8_t*>(m_text.data());
  m_length = m_text.size();
}

CStreamBuffer::CStreamBuffer(std::string bytes) : m_text(std::move(bytes)) { TakeOwnership(); }

CStreamBuffer::CStreamBuffer(const std::uint8_t* bytes, std::size_t length) {
  if (bytes != nullptr) m_text.assign(reinterpret_cast<const char*>(bytes), length);
  TakeOwnership();
}

CStreamBuffer::CStreamBuffer(CStreamBuffer&& other) noexcept
    : m_text(std::move(other.m_text)), m_data(other.m_data), m_length(other.m_length), m_owned(other.m_owned) {
  // An owned view points into the string, which a short one carries along.
  if (m_owned) TakeOwnership();
  other.m_text.clear();
  other.m_data = nullptr;
  other.m_length = 0;
  other.m_owned = false;
}

void CStreamBuffer::Own() {
  if (m_owned) return;
  if (m_data != nullptr) m_text.assign(reinterpret_cast<const char*>(m_data), static_cast<std::size_t>(m_length));
  TakeOwnership();
}

void CStreamBuffer::TakeOwnership() {
  m_owned = true;
  m_length = m_text.size();
  m_data = m_length != 0 ? reinterpret_cast<const std::uint8_t*>(m_text.data()) : nullptr;
}

std::string CStreamBuffer::GetPrintableText() const {
  std::string printable(GetText());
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
  if (m_data == nullptr) return false;
  if (count == 0) return true;
  if (bytes == nullptr || count > m_text.max_size() - m_length) return false;
  Own();
  m_text.append(reinterpret_cast<const char*>(bytes), count);
  TakeOwnership();
  return true;
}

}  // namespace core::service
