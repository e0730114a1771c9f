// Punycode (RFC 3492): the bootstring encoding that turns a label of Unicode
// code points into letters, digits and hyphens, and back.
//
// Both functions work on caller-supplied arrays and never write more than the
// capacity they are given; on failure the output's content is unspecified and
// *output_length is left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common::idna {

using punycode_uint = std::uint32_t;

enum class PunycodeStatus : int {
  Success = 0,
  BadInput = 1,   // a character that is not a digit, or a code point beyond U+10FFFF
  BigOutput = 2,  // the output does not fit its capacity
  Overflow = 3,   // the input needs wider integers than 32 bits
};

// Encodes input_length code points into output. On entry *output_length is
// the capacity of output in characters, on success it receives the number
// written (no terminator is added). case_flags may be null: basic code points
// are then copied as they are; otherwise a false flag writes a basic letter in
// lower case and a true flag in upper case. Code points beyond U+10FFFF are
// refused as bad input.
PunycodeStatus punycode_encode(std::size_t input_length, const punycode_uint input[],
                               const unsigned char case_flags[], std::size_t* output_length,
                               char output[]);

// Decodes input_length characters into code points. On entry *output_length
// is the capacity of output in code points, on success it receives the number
// written. case_flags may be null; otherwise it needs the same capacity and
// receives, per code point, whether its last character was an upper-case
// letter. A result code point beyond U+10FFFF is bad input.
PunycodeStatus punycode_decode(std::size_t input_length, const char input[],
                               std::size_t* output_length, punycode_uint output[],
                               unsigned char case_flags[]);

}  // namespace common::idna
