// Verified bytes on their way into a program's standard input: the unpacker of a chunked release
// reads a tar from a pipe (`7z x -si -ttar`) while later chunks are still arriving.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "system/process.h"

namespace kestrel {

class PipeSink {
 public:
  PipeSink() = default;
  ~PipeSink();
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;

  // Starts `argv` with its standard input on a pipe. Fails with the reason the pipe or the
  // program could not be set up.
  Result<void> start(std::vector<std::string> argv, ProcessOptions options = {});

  // Hands bytes to the program. Fails once the program stopped reading (it ended early: its own
  // output, read through finish(), says why).
  Result<void> write(std::span<const std::uint8_t> bytes);

  // Ends the input and waits for the program: its output and exit status, or why it could not run.
  Result<ProcessOutput> finish();

 private:
  int write_fd_ = -1;
  std::thread runner_;
  Result<ProcessOutput> outcome_ = std::unexpected(Error("the program was not started"));
};

}  // namespace kestrel
