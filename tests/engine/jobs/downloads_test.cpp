// Verified downloads and the encoder program against stand-in download hosts (plain and TLS):
// digests that match, do not match or are already kept, progress, refusals, and two jobs at once.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/jobs/downloads.h"
#include "engine/jobs/encoder_program.h"
#include "fixture_tools.h"
#include "scoped_env.h"
#include "stand_in_site.h"
#include "test_paths.h"

namespace {

using namespace native_engine::jobs;
using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;

// Each call overwrites the same file in the folder and leaves it there. A later test step
// downloads from that leftover file, so the last bytes hashed matter.
std::string digest_of(const std::string& bytes, const std::filesystem::path& dir) {
  const auto path = dir / "digest-input";
  harmalux::testing::write_bytes(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return sha256_of(path).value();
}

// Lists temporary download files. The folder has to exist, since the directory iterator throws
// otherwise.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
  }
  return names;
}

// Files by path; "/chunked/..." answers without a content-length.
struct Host {
  // The server's handler looks paths up here on each request, so a test can change the answers as
  // it goes. The map is declared before the server so that it exists first and is destroyed last.
  std::map<std::string, std::string> files;
  HttpStandIn server;
  // The handler holds a pointer to this object, which therefore has to stay where it was built.
  // With a certificate the same files are served over TLS.
  explicit Host(const std::optional<harmalux::testing::TestCertificate>& tls = std::nullopt)
      : server([this](const HttpRequest& r) {
          const auto found = files.find(r.target);
          if (found == files.end()) return HttpReply{404, "no", {}, false, false};
          return HttpReply{200, found->second, {}, r.target.starts_with("/chunked/"), false};
        }, tls) {}
};

TEST(Downloads, Sha256OfAFile) {
  const auto dir = harmalux::testing::scratch_dir("sha256");
  // This is the well-known SHA-256 test value for the three bytes "abc".
  EXPECT_EQ(digest_of("abc", dir), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256_of(dir / "missing"));
}

TEST(Downloads, KeepsOnlyAFileWhoseDigestMatches) {
  Host host;
  host.files["/a.bin"] = "first half|";
  host.files["/b.bin"] = "second half";
  host.files["/chunked/a.bin"] = "first half|";
  const auto dir = harmalux::testing::scratch_dir("downloads");
  // The digest covers the parts joined in order, not each part by itself.
  const std::string good = digest_of("first half|second half", dir);
  // The tools folder is not made here. Listing its leftovers after the refused download would
  // throw if it were missing, so the download has to create it.
  const auto destination = dir / "tools" / "thing-1.0";
  std::vector<float> shares;
  auto record = [&](float share) { shares.push_back(share); };

  // Another digest: nothing is kept, and no temporary file either.
  std::string upper = good;
  // An upper-case digest must match as well as a lower-case one; the next successful download uses
  // it.
  std::ranges::transform(upper, upper.begin(), ::toupper);
  const std::string bad(64, '0');
  EXPECT_EQ(fetch_verified_parts({host.server.base() + "/a.bin", host.server.base() + "/b.bin"}, bad, destination, true,
                                 "thing", record),
            std::unexpected(std::string("the downloaded thing does not match its checksum")));
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_TRUE(leftovers(destination.parent_path()).empty());

  // The refused download may have reported progress too, so the list is emptied to hold this
  // download's reports alone.
  shares.clear();
  ASSERT_TRUE(fetch_verified_parts({host.server.base() + "/a.bin", host.server.base() + "/b.bin"}, upper, destination,
                                   true, "thing", record));
  EXPECT_EQ(harmalux::testing::read_bytes(destination).size(), 22u);
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  // The flag passed as true asks for a program that can be run, which shows up as mode 0755.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_FALSE(shares.empty());
  // Both parts are 11 bytes long, so the end of the first is exactly half of the whole, and the
  // last report is 1.0.
  EXPECT_NE(std::ranges::find(shares, 0.5f), shares.end());
  EXPECT_EQ(shares.back(), 1.0f);
  EXPECT_TRUE(leftovers(destination.parent_path()).empty());

  // Kept and matching: no request at all.
  host.server.clear();
  // The host would answer 404 for this address, so success can only come from the kept file. The
  // request log was emptied just before, which makes the next check count this call alone.
  ASSERT_TRUE(fetch_verified({host.server.base() + "/missing"}, good, destination, true, "thing", record));
  EXPECT_TRUE(host.server.requests().empty());

  // A damaged kept file is downloaded again; without a length there is no progress to tell.
  harmalux::testing::write_bytes(destination, {'x'});
  host.files["/whole"] = "first half|second half";
  host.files["/chunked/whole"] = host.files["/whole"];
  shares.clear();
  ASSERT_TRUE(fetch_verified(host.server.base() + "/chunked/whole", good, destination, false, "thing", record));
  EXPECT_TRUE(shares.empty());
  EXPECT_EQ(sha256_of(destination).value(), good);

  // A kept file that matches would answer the next calls without a download, and their errors
  // would never appear.
  std::filesystem::remove(destination);
  EXPECT_EQ(fetch_verified(host.server.base() + "/nothing", good, destination, false, "thing", record),
            std::unexpected(std::string("thing could not be downloaded: HTTP 404")));
  EXPECT_EQ(fetch_verified_parts({}, good, destination, false, "thing", record),
            std::unexpected(std::string("the thing has nothing to download")));
  // The local file holds exactly the bytes that the digest belongs to, so this refusal comes from
  // the address and not from a checksum.
  const auto local = fetch_verified("file://" + (dir / "digest-input").string(), good, destination, false, "thing", record);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("thing could not be downloaded: ")) << local.error();
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST(Downloads, ReadsManifestsStrictly) {
  Host host;
  // Fields the manifest type does not need, such as the note here, are passed over without an
  // error.
  host.files["/ok.json"] = R"({"version":"7.1","files":{"linux-x86_64":{"url":"u","sha256":"s","size":3}},"note":1})";
  host.files["/noversion.json"] = R"({"files":{}})";
  host.files["/twice.json"] = R"({"version":"1","files":{"a":{"url":"u","sha256":"s"},"a":{"url":"u","sha256":"s"}}})";
  // The version becomes part of a file name in the tools folder, so one that climbs out of it is
  // refused while the list is being read.
  host.files["/path.json"] = R"({"version":"../../bin/x","files":{}})";
  host.files["/tail.json"] = R"({"version":"1","files":{}} x)";
  // A manifest is read whole, so it is held to 1 MiB.
  host.files["/huge.json"] = R"({"version":"1","files":{},"pad":")" + std::string(1 << 20, 'p') + "\"}";
  const std::string base = host.server.base();
  const auto ok = read_manifest<Manifest>(base + "/ok.json", "the list");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, "7.1");
  EXPECT_EQ(ok->files.at("linux-x86_64").url, "u");
  struct Case {
    std::string path;
    std::string error;
  };
  // Columns count from 1 and point at the character where reading stopped: the missing field is
  // noticed at the closing brace in column 12, and the repeated key at its closing quote in column
  // 56.
  const std::vector<Case> cases = {
      {"/missing.json", "the list could not be read: HTTP 404"},
      {"/noversion.json", "the list is unreadable: missing field `version` at line 1 column 12"},
      {"/twice.json", "the list is unreadable: duplicate field `a` at line 1 column 56"},
      {"/path.json", "the list is unreadable: bad version at line 1 column 24"},
      {"/tail.json", "the list is unreadable: trailing characters at line 1 column 28"},
      {"/huge.json", "the list could not be read: the answer is larger than 1 MiB"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(read_manifest<Manifest>(base + test.path, "the list"), std::unexpected(test.error)) << test.path;
  }
  for (const char* version : {"7.1", "6.0-static", "n7.1+git_2"}) EXPECT_TRUE(is_safe_version(version)) << version;
  // Both kinds of slash, names made only of dots, a trailing space and a length of 65 are all
  // refused.
  for (const std::string& version : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", "7.1 ", std::string(65, 'a')}) {
    EXPECT_FALSE(is_safe_version(version)) << version;
  }
}

// Two jobs fetching the same destination at once each write a file of their own, and only bytes
// that were checked are ever kept.
TEST(Downloads, TwoDownloadsOfOneDestinationAtOnce) {
  Host host;
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  host.files["/big.bin"] = body;
  const auto dir = harmalux::testing::scratch_dir("downloads-race");
  const std::string good = digest_of(body, dir);
  const auto destination = dir / "tools" / "ffmpeg-7.1";
  // The results have their full size before any thread starts and each thread writes only its own
  // slot, so they need no lock; they are read after the joins.
  std::vector<std::expected<void, std::string>> results(4);
  std::vector<std::thread> jobs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    jobs.emplace_back([&, i] {
      // The empty last argument shows that a caller may leave out the progress callback.
      results[i] = fetch_verified(host.server.base() + "/big.bin", good, destination, true, "encoder", {});
    });
  }
  for (auto& job : jobs) job.join();
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(sha256_of(destination).value(), good);
  EXPECT_TRUE(leftovers(destination.parent_path()).empty());
  // The first one downloaded; the others found its checked file.
  EXPECT_EQ(host.server.requests().size(), 1u);
}

// Walks through the sources of the encoder in turn: the downloaded list and program, the refusals,
// and last the variable that names a program directly. The steps share one environment and one
// data folder, so their order matters. The list is keyed by platform, and the test expects to run
// on 64-bit x86 Linux.
TEST(EncoderProgram, FoundByTheEnvironmentOrDownloadedOverTls) {
  const auto dir = harmalux::testing::scratch_dir("encoder");
  const auto certificate = harmalux::testing::TestCertificate::make(dir / "tls");
  ASSERT_TRUE(certificate);
  Host host(certificate);
  const std::string program = "#!/bin/sh\necho encoder\n";
  const std::string digest = digest_of(program, dir);
  host.files["/files/ffmpeg"] = program;
  // Replaces the served list, so each step can offer another platform or digest for the same
  // program.
  auto manifest = [&](const std::string& key, const std::string& sha) {
    host.files["/downloads/tools/ffmpeg/manifest.json"] =
        R"({"version":"7.1","files":{")" + key + R"(":{"url":")" + host.server.base() + R"(/files/ffmpeg","sha256":")" +
        sha + R"("}}})";
  };
  harmalux::testing::ScopedEnv env;
  // A program named by this variable is used before any download, so a value from the machine
  // running the tests would skip the steps below.
  env.unset("HARMALUX_FFMPEG");
  env.set("XDG_DATA_HOME", (dir / "data").string());
  // The host matches paths exactly, so the slash at the end of this address must not turn into a
  // double slash in the request.
  env.set("HARMALUX_DOWNLOAD_URL", host.server.base() + "/");
  // Makes the download accept the authority that signed the test certificate.
  env.set("HARMALUX_CA_FILE", certificate->ca.string());
  // The file name carries the version given in the list, so a list with another version would lead
  // to another file.
  const auto kept = dir / "data" / "Harmalux" / "tools" / "ffmpeg-7.1";

  // The list itself is readable but has no entry for this platform, which is a different error
  // from a missing list.
  manifest("macos-universal", digest);
  EXPECT_EQ(ffmpeg_path(), std::unexpected(std::string("no encoder for this computer yet")));
  manifest("linux-x86_64", std::string(64, 'f'));
  EXPECT_EQ(ffmpeg_path(), std::unexpected(std::string("the downloaded encoder does not match its checksum")));
  EXPECT_FALSE(std::filesystem::exists(kept));
  manifest("linux-x86_64", digest);
  EXPECT_EQ(ffmpeg_path(), kept);
  EXPECT_EQ(harmalux::testing::read_bytes(kept).size(), program.size());
  host.server.clear();
  EXPECT_EQ(ffmpeg_path(), kept);  // the manifest is read again, the program is not
  EXPECT_EQ(host.server.requests().size(), 1u);

  // The checked program is still on disk at this point, yet the call fails, because the list is
  // needed each time to know the version and digest.
  host.files.erase("/downloads/tools/ffmpeg/manifest.json");
  EXPECT_EQ(ffmpeg_path(), std::unexpected(std::string("the encoder's list could not be read: HTTP 404")));

  // The program that runs comes over https only.
  Host plain;
  env.set("HARMALUX_DOWNLOAD_URL", plain.server.base());
  const auto refused = ffmpeg_path();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the encoder's list could not be read: ")) << refused.error();
  // The plain host saw no request, so the address is refused before anything is sent.
  EXPECT_TRUE(plain.server.requests().empty());

  // Without a whole path for the tools folder nothing is fetched.
  env.set("HARMALUX_DOWNLOAD_URL", host.server.base() + "/");
  host.server.clear();
  // With XDG_DATA_HOME unset the folder is derived from HOME, and neither value here is an
  // absolute path. The host sees no request, so the folder is settled before the list is fetched.
  for (const char* home : {"", "home"}) {
    env.unset("XDG_DATA_HOME");
    env.set("HOME", home);
    EXPECT_EQ(ffmpeg_path(), std::unexpected(std::string("no folder for the app's tools"))) << home;
  }
  EXPECT_TRUE(host.server.requests().empty());

  // HOME is still unusable from the loop above, so this also shows that the named program needs no
  // tools folder. The path must exist on the test machine, since a name that leads nowhere is an
  // error, as the next step shows.
  env.set("HARMALUX_FFMPEG", "/usr/bin/ffmpeg");
  EXPECT_EQ(ffmpeg_path(), std::filesystem::path("/usr/bin/ffmpeg"));
  env.set("HARMALUX_FFMPEG", (dir / "none").string());
  EXPECT_EQ(ffmpeg_path(), std::unexpected("HARMALUX_FFMPEG points at nothing: " + (dir / "none").string()));
}

}  // namespace
