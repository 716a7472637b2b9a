/*
 * Tests fetch's address builders and fetch::Client against a local HTTPS server from the test
 * harness. The server serves bodies registered with put under a certificate that is trusted only
 * through its own CA file. The address test fixes the release layout of manifest, signature and
 * archive addresses. The fixture tests cover the size limit of small reads, refusal of untrusted
 * certificates and plain HTTP, and streamed downloads: their content, digest, progress reports,
 * file mode and size checks.
 */
#include "fetch.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarvo2::update::fetch {
namespace {

using namespace tarvo2::update::harness;

TEST(Addresses, FollowTheReleaseLayout) {
  EXPECT_EQ(manifest_address("https://h.example", "owner/name"),
            "https://h.example/owner/name/releases/latest/download/latest-release.txt");
  EXPECT_EQ(signature_address("https://h.example", "owner/name", "0.4.0"),
            "https://h.example/owner/name/releases/download/v0.4.0/latest-release.txt.sig");
  EXPECT_EQ(archive_address("https://h.example", "owner/name", "0.4.0", "t.zip"),
            "https://h.example/owner/name/releases/download/v0.4.0/t.zip");
}

class Fetch : public testing::Test {
 protected:
  // One server is started for the whole suite and shared by its tests, while each test gets its
  // own TempDir.
  static void SetUpTestSuite() { server_ = new HttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::string address(std::string_view path) const { return server_->origin() + std::string(path); }
  // Passing the server's CA file makes its certificate trusted; the client without one below is
  // expected to fail.
  Client client() const { return Client("tarvo2-recomp/0.3.3", server_->ca_file().string()); }

  static HttpsServer* server_;
  TempDir folder_;
};

HttpsServer* Fetch::server_ = nullptr;

TEST_F(Fetch, SmallReadsWholeBodiesWithinTheLimit) {
  const std::string body(1024, 's');
  server_->put("/sig", body);
  // A body of exactly the limit, 1024 bytes, is accepted; one byte more fails with an error that
  // names the address.
  const auto got = client().small(address("/sig"), 1024);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), body);

  server_->put("/big", std::string(1025, 's'));
  const auto big = client().small(address("/big"), 1024);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), address("/big") + ": the response is larger than 1024 bytes");
}

TEST_F(Fetch, RefusesUntrustedCertificatesAndPlainHttp) {
  server_->put("/m", "manifest");
  // The system's roots do not hold the test certificate.
  const auto untrusted = Client("tarvo2-recomp/0.3.3").small(address("/m"), 100);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with(address("/m") + ": ")) << untrusted.error();

  // An http address on loopback port 1; the test only requires an error that starts with the
  // address, whatever its cause.
  const std::string plain = "http://127.0.0.1:1/m";
  const auto http = client().small(plain, 100);
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().starts_with(plain + ": ")) << http.error();
}

TEST_F(Fetch, DownloadStreamsHashesAndSyncsTheFile) {
  std::string body;
  // 300000 bytes cycling through the alphabet span several 65536-byte steps, so more than one
  // progress report is expected.
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  server_->put("/r/t.zip", body);
  const fs::path destination = folder_.path() / "t.zip.part";
  write_file(destination, std::string(400000, 'x'));  // truncated by the download
  std::vector<std::uint64_t> reports;
  const auto digest = client().download(address("/r/t.zip"), destination, body.size(),
                                        [&](std::uint64_t received) { reports.push_back(received); });
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(to_hex(digest->data(), digest->size()), sha256_hex(body));
  EXPECT_EQ(read_file(destination), body);
  ASSERT_FALSE(reports.empty());
  // Reports must never decrease, must end at the full size and must step by at most 65536 bytes.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), body.size());
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LE(reports[i] - reports[i - 1], 65536u);
  }

  fs::remove(destination);
  ASSERT_TRUE(client().download(address("/r/t.zip"), destination, body.size(), nullptr));
  // umask can only be read by setting it, so it is set to 0 and restored at once. A new download
  // file is expected to get 0666 minus the mask, for example 0644 under mask 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(file_mode(destination), 0666u & ~mask);
}

TEST_F(Fetch, DownloadChecksTheSize) {
  server_->put("/r/short.zip", std::string(10, 'x'));
  const fs::path destination = folder_.path() / "part";
  // A body shorter than the declared size fails with both the received and the expected byte
  // counts.
  const auto short_body = client().download(address("/r/short.zip"), destination, 20, nullptr);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), address("/r/short.zip") + " ended after 10 of 20 bytes");

  server_->put("/r/long.zip", std::string(21, 'x'));
  std::vector<std::uint64_t> reports;
  const auto long_body =
      client().download(address("/r/long.zip"), destination, 20, [&](std::uint64_t r) { reports.push_back(r); });
  ASSERT_FALSE(long_body);
  EXPECT_EQ(long_body.error(), address("/r/long.zip") + " is larger than its release says");
  EXPECT_TRUE(reports.empty());  // the one block already went over the size

  const fs::path nowhere = folder_.path() / "missing/part";
  // A destination inside a missing folder fails with the path and the system's error text.
  const auto unwritable = client().download(address("/r/short.zip"), nowhere, 10, nullptr);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), nowhere.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarvo2::update::fetch
