// Scrambled files (see scramble.h): the scrambled UTF-16 units of a text, two
// bytes each, low byte first, with no byte-order mark or header. Line ends are
// ordinary units and are scrambled with the rest, so these files are written
// and read in binary mode. Data files are written in one piece; logs are
// appended a line at a time, each line ending in a line feed.
//
// Nothing here keeps state between calls; callers lock and share the files.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace common::fieldtext {

// Writes the scrambled units of all of `text`; adds no line end. A stream
// that cannot be written keeps its failure state for the caller to check.
void WriteScrambledLine(std::ostream& out, std::wstring_view text);
// The same bytes as a string, for a caller that writes them itself (no
// stream to set up for each line).
std::string ScrambledLineBytes(std::wstring_view text);

// Reads the next line of a scrambled file into `line` (emptied first),
// without its end. Both a stored line feed and a stored carriage return end a
// line, so CR LF pairs read as each line followed by an empty one. True when a
// line was read: one ended by a line end, or a last line that has none. False
// at the end of the file, with `line` empty. A read error and a final odd byte
// look like the end of the file.
bool ReadScrambledLine(std::istream& in, std::wstring& line);

// Appends, for every remaining byte b of `in`, the character 255 - b: the
// reader of files scrambled a byte at a time.
void ReadScrambledByteFile(std::istream& in, std::wstring& text);

// Turns the scrambled file at `path` into its plain text: every byte except
// zero bytes becomes the character 255 - b, which restores texts whose
// characters all lie below U+0100, scrambled a unit or a byte at a time. The
// plain text is written as UTF-16LE without a byte-order mark and replaces
// the file whole. False when the file cannot be read or replaced; the file is
// then left as it was.
bool UnscrambleFileInPlace(const std::filesystem::path& path);

// As UnscrambleFileInPlace, but with a non-empty `target` the plain text goes
// to `target` (replacing it) and `path` is left alone. True when the plain
// text was written.
bool UnscrambleFileTo(const std::filesystem::path& path, const std::filesystem::path& target = {});

}  // namespace common::fieldtext
