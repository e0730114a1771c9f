// The messages between the client and the process that shows its HTML view
// for it (the view runs in a process of its own, without the suite's
// group, embedded in the client's window), over the socket pair its
// starter handed to both (platform/launch/view_start.h).
//
// A message is its kind and a few text fields; on the wire each field is a
// 4-byte little-endian length and its bytes, the kind a field of one byte.
// Messages travel in the pipes' frames (platform/pipe/pipe_frame.h). The
// view's messages are the member's to forge (the view is her process), so
// the decoder checks each kind's number of fields and nothing else is read
// from a message than what it checked. (A view of the client's own pages
// runs as the suite's view account; the client trusts it no more for that.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

enum class ViewMessageKind : std::uint8_t {
  // The client to the view.
  Embed = 1,  // XID of the window to show in (decimal)
  Load,       // address, then header name and value pairs
  Html,       // a document of its own
  Script,     // a script to run in the page
  Decide,     // navigation number, "1" go on / "0" cancel
  Page,       // resource number, MIME type, bytes
  NoPage,     // resource number
  Swallow,    // GDK key value and "1" with Ctrl / "0", in pairs
  // The view to the client.
  Navigate,   // navigation number, "1" new window / "0", address
  Loaded,     // address of the page that finished loading
  Uri,        // the address now shown
  Resource,   // resource number, "res" address asked for
  // The client to the view, before anything else: the page to be shown is
  // from outside (HtmlViewOptions::outsidePage). No fields.
  Outside,
  // The client to the view: print the page, or save a file (a file
  // writer's only work, as the member).
  PrintPdf,     // job number (the PDF comes back as Printed)
  PrintDialog,  // job number (the desktop's print dialog)
  SaveFile,     // job number, path of the file to write, its bytes
  // The view to the client.
  Finished,     // job number, "1" printed or written / "0" not
  Refused,      // address of a download the view refused
  // The view to the client, first of all once it runs: the client learns
  // the view's process from the kernel's credentials of this message. No
  // fields.
  Hello,
  // The client to the view, before anything else: the view writes files
  // only (SaveFile) and shows no page. No fields.
  Writer,
  // The view to the client: the PDF of a PrintPdf job.
  Printed,      // job number, the PDF's bytes
  // The view to the client: a key it swallowed (Swallow), which the
  // client's window would have had, had the view not held the focus.
  Key,          // GDK key value, "1" with Ctrl / "0"
};

struct ViewMessage {
  ViewMessageKind kind = ViewMessageKind::Embed;
  std::vector<std::string> fields;
};

// A message of more fields than this is malformed.
inline constexpr std::size_t kMaxViewMessageFields = 64;

std::string EncodeViewMessage(const ViewMessage& message);
// Nullopt for an unknown kind, a field count the kind does not have, a
// truncated field or bytes after the last one.
std::optional<ViewMessage> DecodeViewMessage(std::string_view bytes);

// A number field (decimal, no sign, no blanks, at most 2^63-1); nullopt
// otherwise.
std::optional<std::uint64_t> ViewNumberField(std::string_view field);

}  // namespace platform::ui
