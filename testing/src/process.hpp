// A child process for end-to-end tests and tools: started with pipes on its
// standard output and error, read line by line with time limits, and killed
// when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvo2::harness {

class Process {
 public:
  // Starts `program` with `args` (not including argv[0]) in `cwd` when given.
  static std::optional<Process> spawn(const std::string& program, const std::vector<std::string>& args,
                                      const std::optional<std::string>& cwd = std::nullopt);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The next line of standard output (without its line feed), or absent when
  // none arrives within `timeout` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads standard output until a line starting with `prefix` arrives.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
  // Everything the process writes to standard error until it closes it or
  // `timeout` passes.
  std::string read_stderr(std::chrono::milliseconds timeout);
  // Everything written to standard output so far and until `timeout`
  // passes or the output ends (lines already taken by read_line excluded).
  std::string read_stdout(std::chrono::milliseconds timeout);

  // The exit status, or absent when the process is still running after
  // `timeout` (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  void close_all();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
};

}  // namespace tarvo2::harness
