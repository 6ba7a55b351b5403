// The target file of one transfer. Every part writes its chunks at their own offsets with
// positional writes, so parts of the same file never share a file position and need no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace kestrel {

class FileStorage {
 public:
  // Creates the file (or truncates an existing one) for writing; a symbolic link in its place is
  // replaced by a file, its target left alone. Fails with the I/O error.
  static Result<std::shared_ptr<FileStorage>> create(const std::filesystem::path& path);
  // Opens an existing file for writing as it is (a download that goes on). Fails with the I/O
  // error, also when the file does not exist or is a symbolic link.
  static Result<std::shared_ptr<FileStorage>> open_existing(const std::filesystem::path& path);

  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;
  ~FileStorage();

  // Writes all of `data` at `offset`. Safe to call from several threads at once for disjoint
  // ranges. Fails with the I/O error, or when the system accepts no bytes.
  Result<void> write_at(std::uint64_t offset, std::string_view data);

  const std::filesystem::path& path() const { return path_; }

 private:
  FileStorage(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;
};

}  // namespace kestrel
