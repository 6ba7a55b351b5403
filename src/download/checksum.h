// File digests and the rule that picks one from the expected value of a feed entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrel {

// MD5 of the file, as 32 lowercase hexadecimal characters or, with as_base64, 24 characters of
// standard padded Base64. Fails with the I/O error.
Result<std::string> calc_md5(const std::filesystem::path& path, bool as_base64);

// SHA-512 of the file, as 128 lowercase hexadecimal characters or, with as_base64, 88 characters
// of standard padded Base64. Fails with the I/O error.
Result<std::string> calc_sha512(const std::filesystem::path& path, bool as_base64);

// Exactly 32 bytes: an MD5 in lowercase hexadecimal. Any other non-empty value: a SHA-512 in
// Base64. Empty: the file is not verified. Comparison is byte for byte, so an uppercase MD5
// never matches.
enum class ChecksumKind { None, Md5Hex, Sha512Base64 };
ChecksumKind checksum_kind(std::string_view expected);

// The file's checksum in the form `expected` calls for; the empty text when the file cannot be
// read or nothing is expected.
std::string compute_checksum(const std::filesystem::path& path, std::string_view expected);

}  // namespace kestrel
