/*
 * Fetches over HTTPS through libcurl in two ways that share the options set by make_easy. small
 * collects a body in memory and aborts from its write callback once the byte limit would be
 * passed. download streams the body to a file through an 8192-byte buffer while feeding a
 * libsodium SHA-256 state. Its write, header and progress callbacks share one DownloadState that
 * tracks the expected size and the head and body deadlines. A callback that stops the transfer
 * records its own text in that state, and download reports that text ahead of libcurl's error
 * code.
 */
#include "fetch.hpp"
#include "system_error.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvo2::update::fetch {

namespace {

using Clock = std::chrono::steady_clock;

// Request profiles.
constexpr long small_total_ms = 20'000;
constexpr long download_connect_ms = 15'000;
constexpr auto download_head_limit = std::chrono::seconds(30);
constexpr auto download_body_limit = std::chrono::seconds(1800);
constexpr long max_redirects = 10;
// Passed as CURLOPT_BUFFERSIZE, so libcurl hands each write callback at most this many bytes at a
// time.
constexpr long block_size = 65536;
constexpr std::size_t write_buffer_size = 8192;

// The fixed texts of this module; every one names the address or path.
namespace says {
std::string failed(const std::string& where, const std::string& error) { return where + ": " + error; }
std::string no_client(const std::string& address) { return address + ": the HTTPS client cannot be started"; }
std::string over_limit(const std::string& address, std::size_t limit) {
  return address + ": the response is larger than " + std::to_string(limit) + " bytes";
}
std::string larger(const std::string& address) { return address + " is larger than its release says"; }
std::string ended(const std::string& address, std::uint64_t received, std::uint64_t size) {
  return address + " ended after " + std::to_string(received) + " of " + std::to_string(size) + " bytes";
}
std::string no_head(const std::string& address) { return address + ": no response within 30 seconds"; }
std::string body_too_slow(const std::string& address) {
  return address + ": the download took longer than 1800 seconds";
}
}  // namespace says

void ensure_global_init() {
  static std::once_flag once;
  // call_once keeps the global setup of both libraries to a single run, even when clients start on
  // several threads.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) return;
  });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What every request sets: https only, verified certificates, bounded
// redirects, the user agent and HTTP errors as failures.
Easy make_easy(const std::string& address, const std::string& user_agent, const std::string& ca_file,
               char* error_buffer) {
  ensure_global_init();
  // curl_easy_init can return null; callers turn the empty handle into the no_client text.
  Easy curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // libcurl writes into this buffer whenever a transfer fails, so the buffer must outlive the
  // handle.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are limited to https as well, so a redirect cannot downgrade the connection.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  // With this option, a status of 400 or above ends the transfer as an error instead of storing
  // the error page as the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, block_size);
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    // Clearing CAPATH leaves the given file as the only source of trusted roots.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  return curl;
}

// The client's own text for a failed transfer.
std::string curl_error(CURLcode code, const char* error_buffer) {
  // The buffer holds libcurl's detailed text for this failure; when it is empty, the generic text
  // for the code is used.
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

struct SmallState {
  std::vector<std::uint8_t> body;
  std::size_t limit = 0;
  bool over_limit = false;
};

std::size_t small_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<SmallState*>(user);
  const std::size_t length = size * count;
  // Comparing against the room left avoids overflowing body.size() + length; body.size() never
  // exceeds limit, so the subtraction cannot wrap. With limit 1024, 1000 bytes held and a 30-byte
  // chunk, 30 > 24 and the transfer stops.
  if (length > state.limit - state.body.size()) {
    state.over_limit = true;
    return 0;  // aborts the transfer
  }
  state.body.insert(state.body.end(), data, data + length);
  return length;
}

// The streamed download: the destination file, its write buffer, the
// running digest and the phase deadlines.
struct DownloadState {
  CURL* curl = nullptr;
  // These point at the caller's objects and stay valid only while download runs.
  const std::string* address = nullptr;
  const std::filesystem::path* path = nullptr;
  std::uint64_t size = 0;
  const Progress* progress = nullptr;

  int fd = -1;
  std::vector<std::uint8_t> buffer;
  crypto_hash_sha256_state hash{};
  std::uint64_t received = 0;

  Clock::time_point started;
  // Stays empty until the final response head ends or the first body byte arrives; progress checks
  // the body deadline only once it is set.
  std::optional<Clock::time_point> head_at;
  // Set when this side stopped the transfer, with the text to report.
  std::optional<std::string> error;

  ~DownloadState() {
    if (fd >= 0) ::close(fd);
  }

  bool open_file() {
    // The file is opened on the first body byte, so a failure before the body leaves the
    // destination untruncated.
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = says::failed(path->string(), text::errno_text(errno));
      return false;
    }
    return true;
  }

  bool write_all(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = says::failed(path->string(), text::errno_text(errno));
        return false;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool flush() {
    const bool ok = write_all(buffer.data(), buffer.size());
    buffer.clear();
    return ok;
  }

  bool buffered_write(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
      const std::size_t room = write_buffer_size - buffer.size();
      const std::size_t take = std::min(room, length);
      buffer.insert(buffer.end(), data, data + take);
      data += take;
      length -= take;
      // The buffer is written out only when full; download flushes the remainder after the
      // transfer.
      if (buffer.size() == write_buffer_size && !flush()) return false;
    }
    return true;
  }
};

std::size_t download_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<DownloadState*>(user);
  const std::size_t length = size * count;
  // Starts the body deadline here if the header callback did not mark a final head.
  if (!state.head_at) state.head_at = Clock::now();
  if (state.fd < 0 && !state.open_file()) return 0;
  state.received += length;
  // Counting before writing keeps surplus bytes out of both the hash and the file: with size 100,
  // 90 received and a 20-byte chunk, 110 > 100 aborts.
  if (state.received > state.size) {
    state.error = says::larger(*state.address);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  crypto_hash_sha256_update(&state.hash, bytes, length);
  if (!state.buffered_write(bytes, length)) return 0;
  // An empty Progress function is skipped.
  if (*state.progress) (*state.progress)(state.received);
  return length;
}

// Marks the end of the final response head (not that of a redirect).
std::size_t download_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<DownloadState*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // A blank line ends each head, including the head of every redirect.
  if ((line == "\r\n" || line == "\n") && !state.head_at) {
    // A head is complete. Redirects and interim answers are followed by
    // another head; the final one starts the body's time limit.
    long status = 0;
    curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
    // Heads with 1xx and 3xx statuses are skipped because another head follows them; a 4xx or 5xx
    // head counts as final, and FAILONERROR then ends the transfer.
    if (status >= 200 && (status < 300 || status >= 400)) state.head_at = Clock::now();
  }
  return length;
}

// libcurl calls this regularly even when no data arrives, so a stalled transfer still meets its
// deadlines; a nonzero return aborts it.
int download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<DownloadState*>(user);
  const auto now = Clock::now();
  if (!state.head_at) {
    // The head's time counts from the moment the secure connection is up;
    // until then the connect limit applies.
    curl_off_t connected_us = 0;
    curl_easy_getinfo(state.curl, CURLINFO_APPCONNECT_TIME_T, &connected_us);
    // The TLS handshake time stays 0 until the handshake is done, and the connect timeout covers
    // the wait until then. For a handshake finished 2 s after the start, the head limit runs out
    // 32 s after the start.
    if (connected_us > 0 && now - (state.started + std::chrono::microseconds(connected_us)) > download_head_limit) {
      state.error = says::no_head(*state.address);
      return 1;
    }
  } else if (now - *state.head_at > download_body_limit) {
    state.error = says::body_too_slow(*state.address);
    return 1;
  }
  return 0;
}

}  // namespace

std::string manifest_address(std::string_view host, std::string_view repository) {
  return std::string(host) + "/" + std::string(repository) + "/releases/latest/download/latest-release.txt";
}

std::string signature_address(std::string_view host, std::string_view repository, std::string_view version) {
  // The version is prefixed with "v", so version "1.2" reads
  // ".../releases/download/v1.2/latest-release.txt.sig".
  return std::string(host) + "/" + std::string(repository) + "/releases/download/v" + std::string(version) +
         "/latest-release.txt.sig";
}

std::string archive_address(std::string_view host, std::string_view repository, std::string_view version,
                            std::string_view file) {
  return std::string(host) + "/" + std::string(repository) + "/releases/download/v" + std::string(version) + "/" +
         std::string(file);
}

Client::Client(std::string user_agent, std::string ca_file)
    : user_agent_(std::move(user_agent)), ca_file_(std::move(ca_file)) {}

std::expected<std::vector<std::uint8_t>, std::string> Client::small(const std::string& address,
                                                                    std::size_t limit) const {
  // Declared before the handle so that it is destroyed after it.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Easy curl = make_easy(address, user_agent_, ca_file_, error_buffer);
  if (!curl) return std::unexpected(says::no_client(address));
  SmallState state;
  state.limit = limit;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, small_total_ms);
  // This option refuses a body early when the server announces a size over the limit; small_write
  // also catches bodies sent without a length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, small_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  const CURLcode code = curl_easy_perform(c);
  // Checked before the code, because stopping in the write callback surfaces only as a generic
  // write error.
  if (state.over_limit) {
    return std::unexpected(says::over_limit(address, limit));
  }
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(says::over_limit(address, limit));
  }
  if (code != CURLE_OK) return std::unexpected(says::failed(address, curl_error(code, error_buffer)));
  return std::move(state.body);
}

std::expected<std::array<std::uint8_t, 32>, std::string> Client::download(const std::string& address,
                                                                          const std::filesystem::path& destination,
                                                                          std::uint64_t size,
                                                                          const Progress& progress) const {
  char error_buffer[CURL_ERROR_SIZE] = {};
  Easy curl = make_easy(address, user_agent_, ca_file_, error_buffer);
  if (!curl) return std::unexpected(says::no_client(address));
  DownloadState state;
  state.curl = curl.get();
  state.address = &address;
  state.path = &destination;
  state.size = size;
  state.progress = &progress;
  // Reserving the full buffer keeps buffered_write's inserts from reallocating.
  state.buffer.reserve(write_buffer_size);
  crypto_hash_sha256_init(&state.hash);
  state.started = Clock::now();

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, download_connect_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, download_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, download_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, download_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  // Without this setting, libcurl never calls download_progress and neither deadline applies.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(c);
  // When a callback stopped the transfer, its own text replaces libcurl's abort code.
  if (state.error) return std::unexpected(*state.error);
  if (code != CURLE_OK) return std::unexpected(says::failed(address, curl_error(code, error_buffer)));

  // An empty body still leaves an (empty) file behind.
  if (state.fd < 0 && !state.open_file()) return std::unexpected(*state.error);
  // Writes the bytes still buffered before the data is forced to disk.
  if (!state.flush()) return std::unexpected(*state.error);
  if (::fsync(state.fd) != 0) {
    return std::unexpected(says::failed(destination.string(), text::errno_text(errno)));
  }
  // A body shorter than expected is caught only here, after a transfer that succeeded; the synced
  // file stays in place.
  if (state.received != size) {
    return std::unexpected(says::ended(address, state.received, size));
  }
  std::array<std::uint8_t, 32> digest{};
  // The digest is finished only on success, over exactly size bytes.
  crypto_hash_sha256_final(&state.hash, digest.data());
  return digest;
}

}  // namespace tarvo2::update::fetch
