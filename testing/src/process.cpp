/*
 * Runs a child program with its standard output and error on two pipes and its standard input on
 * /dev/null, and keeps the read ends in the handle. Standard output goes through a buffer that
 * read_line splits at line feeds, so wait_for_line and read_stdout see whatever read_line has not
 * yet taken. Standard error is read straight into the returned text. Each reader closes its pipe
 * on end of file or error and stops reading it after that. The exit status is stored once wait or
 * kill reaps the child, and the destructor and move assignment kill and reap any child still held.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace tarvo2::harness {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, floored at 0 because poll blocks with no limit on a
// negative timeout; a deadline 3 ms ago gives 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is available from fd into out; false at end of file or error.
bool read_some(int fd, std::string& out, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, remaining_ms(deadline));
  // A poll timeout (0) or an interrupted poll keeps the descriptor open, and the caller's loop
  // checks the deadline; any other poll failure reports the end.
  if (r <= 0) return r == 0 || errno == EINTR;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Zero bytes means end of file; only an interrupted read keeps the descriptor open.
  if (n <= 0) return n < 0 && errno == EINTR;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::optional<Process> Process::spawn(const std::string& program, const std::vector<std::string>& args,
                                      const std::optional<std::string>& cwd) {
  // Both pipes are close-on-exec, so the child's copies of all four ends go at execv; the standard
  // output and error made by dup2 stay open because dup2 does not carry that flag over.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  // argv is built before fork so the child only passes pointers into strings that already exist;
  // argv[0] is the program path.
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return std::nullopt;
  }
  // In the child, a failed chdir or execv exits with 127, which wait then reports as the status.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its write ends, so reads reach end of file once the child's copies
  // close; the handle now owns the pid and both read ends.
  Process p;
  p.pid_ = pid;
  p.out_ = out[0];
  p.err_ = err[0];
  return p;
}

// The moved-from handle gets -1 everywhere, so its destructor neither kills nor closes anything.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_), out_(o.out_), err_(o.err_), out_buffer_(std::move(o.out_buffer_)), status_(o.status_) {
  o.pid_ = -1;
  o.out_ = o.err_ = -1;
}

// The current child is killed and reaped and its pipes closed before this handle takes over the
// other's.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    kill();
    close_all();
    pid_ = o.pid_;
    out_ = o.out_;
    err_ = o.err_;
    out_buffer_ = std::move(o.out_buffer_);
    status_ = o.status_;
    o.pid_ = -1;
    o.out_ = o.err_ = -1;
  }
  return *this;
}

Process::~Process() {
  kill();
  close_all();
}

// Resets to -1, so a second call, for example from the destructor after a move assignment, closes
// nothing.
void Process::close_all() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  out_ = err_ = -1;
}

// A complete line already in the buffer is returned before anything is read. Text with no line
// feed is never returned here and stays for read_stdout: buffer "a\nb" gives "a", then absent
// after end of file, with "b" still buffered.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    if (!read_some(out_, out_buffer_, deadline)) {
      ::close(out_);
      out_ = -1;
    }
  }
}

// Lines that do not start with prefix are dropped. Each read_line gets the time left on one shared
// deadline, so the whole call lasts at most about `timeout`.
std::optional<std::string> Process::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

// Returns and empties the buffer, including a partial last line and any lines read_line left
// behind.
std::string Process::read_stdout(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_ >= 0 && Clock::now() < deadline) {
    if (!read_some(out_, out_buffer_, deadline)) {
      ::close(out_);
      out_ = -1;
    }
  }
  return std::exchange(out_buffer_, {});
}

// Unlike standard output, text read here is not kept between calls.
std::string Process::read_stderr(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string text;
  while (err_ >= 0 && Clock::now() < deadline) {
    if (!read_some(err_, text, deadline)) {
      ::close(err_);
      err_ = -1;
    }
  }
  return text;
}

// Polls with WNOHANG every 5 ms until the deadline. The stored status is the exit code or the
// negated signal number, for example -9 after SIGKILL. Once reaped, pid_ is -1 and later calls
// return the stored value.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      pid_ = -1;
      return status_;
    }
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The blocking waitpid reaps the child so no zombie remains. The status is set to -SIGKILL even
// when the child had already exited on its own.
void Process::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = -SIGKILL;
  pid_ = -1;
}

}  // namespace tarvo2::harness
