// The inputs of a separation: the worker program, the assets, the source file's name, the check
// of the source address, the source download (https only, no redirect, only a success saved) and
// the stems folder.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/jobs/separate_inputs.h"
#include "fixture_tools.h"
#include "scoped_env.h"
#include "stand_in_site.h"
#include "test_paths.h"

namespace {

using namespace native_engine::jobs;
using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;

TEST(SeparateInputs, SourceFileNames) {
  const struct {
    std::string url;
    std::string extension;
  } cases[] = {
      {"https://a.harmalux.app/x/track.Mp3?sig=1.wav#t.ogg", "Mp3"},
      {"https://a.harmalux.app/archive.tar.gz", "gz"},
      {"https://a.harmalux.app/clip.mpeg4a", "audio"},
      {"https://a.harmalux.app/a.b-c", "audio"},
      {"https://a.harmalux.app/song.", "audio"},
      {"https://a.harmalux.app/dir.mp3/", "audio"},
      {"https://a.harmalux.app/song", "audio"},
      {"https://a.harmalux.app/song.m\xc3\xa4", "audio"},
      {"https://example.org", "org"},
      {"https://example.org?x=y.mp3", "org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_extension(c.url), c.extension) << c.url;
  }
  // This settles only a name and its owner. No file exists until something writes to the path,
  // which is what the last check here holds on to.
  const TempFile file = source_file_for("https://a.harmalux.app/x/track.flac").value();
  EXPECT_TRUE(file.path().filename().string().starts_with("harmalux-")) << file.path();
  EXPECT_TRUE(file.path().filename().string().ends_with("-source.flac")) << file.path();
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(SeparateInputs, SourceAddressCheck) {
  // The entries are split at commas and not trimmed. The numeric-looking host is listed on
  // purpose: its refusal below then comes from the form of the host, not from a missing entry,
  // since some resolvers read 0x7f.1 as 127.0.0.1.
  const std::string configured = "https://site.example,https://*.pages.example, https://spaced.example,https://0x7f.1";
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://site.example/a.mp3", true},
      {"https://SITE.Example/a.mp3", true},  // the host is lowered before the test
      {"https://x.pages.example/a.mp3", true},
      {"https://cdn.harmalux.app/a.mp3", true},  // the built-in download origins
      {"https://bucket.harmalux.app/a.mp3?sig=x", true},
      {"HTTPS://site.example/a.mp3", false},
      {"http://site.example/a.mp3", false},
      {"site.example/a.mp3", false},
      {"https://user@site.example/a.mp3", false},
      {"https://site.example\\@evil.example/a.mp3", false},
      {"https:///a.mp3", false},
      {"https://site.example:8443/a.mp3", false},  // no entry names the port
      {"https://spaced.example/a.mp3", false},     // the entry begins with a blank
      {"https://evil.example/a.mp3", false},
      {"https://site.example.evil.example/a.mp3", false},
      // Read one way by the check and another by the HTTP client: refused.
      {"https://0x7f.1/a.mp3", false},
      {"https://%61.pages.example/a.mp3", false},
      {"https://site.example /a.mp3", false},
      {"https://site.example\t/a.mp3", false},
      {"https://x.pages.example\r\n.evil/a.mp3", false},
      {"https://evil.example%2f.pages.example/a.mp3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_allowed(c.url, configured), c.allowed) << c.url;
  }
}

// A program named in the environment must exist, and a wrong name is an error rather than a reason
// to look elsewhere. Only with the variable unset does the search fall to the folder of the
// running program.
TEST(SeparateInputs, TheWorkerProgram) {
  const auto dir = harmalux::testing::scratch_dir("separate-sidecar");
  harmalux::testing::ScopedEnv env;
  env.set("HARMALUX_ML_BIN", (dir / "worker").string());
  EXPECT_EQ(sidecar(), std::unexpected("HARMALUX_ML_BIN points at nothing: " + (dir / "worker").string()));
  // The byte ff is not valid UTF-8. The path keeps it, but the message carries the replacement
  // character (ef bf bd) in its place, so the error stays valid text.
  env.set("HARMALUX_ML_BIN", (dir / "w\xff").string());
  EXPECT_EQ(sidecar(), std::unexpected("HARMALUX_ML_BIN points at nothing: " + (dir / "w\xef\xbf\xbd").string()));
  // Whether it runs is found out when it starts.
  harmalux::testing::write_bytes(dir / "worker", {'x'});
  // Needed again, because the variable still names the path with the bad byte.
  env.set("HARMALUX_ML_BIN", (dir / "worker").string());
  EXPECT_EQ(sidecar(), dir / "worker");
  // Beside this test program there is no worker.
  env.unset("HARMALUX_ML_BIN");
  EXPECT_EQ(sidecar(), std::unexpected(std::string("this Harmalux app cannot separate stems yet: update it")));
}

TEST(SeparateInputs, TheAssets) {
  const auto dir = harmalux::testing::scratch_dir("separate-assets");
  std::string manifest;
  int status = 200;
  // The handler reads status and manifest by reference, so each case changes the next reply
  // without a new server. They are changed only between calls of find_assets.
  HttpStandIn host([&](const HttpRequest& r) {
    if (r.target != "/downloads/ml/manifest.json") return HttpReply{404, "no", {}, false, false};
    return HttpReply{status, manifest, {}, false, false};
  });
  harmalux::testing::ScopedEnv env;
  // The trailing slash must not double up in the request: the handler answers 404 to any target
  // but the exact manifest path.
  env.set("HARMALUX_DOWNLOAD_URL", host.base() + "/");
  env.set("XDG_CACHE_HOME", (dir / "cache").string());

  // Both set, even to the empty text: used as they are.
  env.set("HARMALUX_ML_MODELS", "");
  env.set("HARMALUX_ML_RUNTIME", "");
  auto assets = find_assets();
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->models, "");
  env.set("HARMALUX_ML_MODELS", "/m");
  env.set("HARMALUX_ML_RUNTIME", "/r/libonnxruntime.so");
  assets = find_assets();
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->models, "/m");
  EXPECT_EQ(assets->runtime, "/r/libonnxruntime.so");
  // With both variables set, the manifest is not asked for at all.
  EXPECT_TRUE(host.requests().empty());

  // One alone is as good as none: the manifest is read, and separation cannot run.
  env.unset("HARMALUX_ML_RUNTIME");
  // A valid manifest that also shows what is tolerated: a null url next to a list of parts, and an
  // unknown field in a model entry.
  const std::string good =
      R"({"version":"2.1","runtime":{"linux":{"url":null,"parts":["a","b"],"sha256":"00"}},)"
      R"("models":{"htdemucs":{"url":"https://x/h.onnx","sha256":"11","file":"htdemucs.onnx","extra":1}}})";
  // The columns count from 1. A missing field is reported at the closing brace of the object that
  // lacks it (column 30 for the whole manifest, 43 for the inner runtime entry), a wrong type
  // where the value begins, and a duplicate at the end of the second key. An array is read as the
  // fields in order, so the 1 in "[1]" stands where the version text belongs. The HTTP status is
  // judged before the body: a good manifest under a 500 still fails.
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, good, "stem separation does not run on this computer yet"},
      {500, good, "the list of separation models could not be read: HTTP 500"},
      {200, "{\"version\":\"2.1\",\"runtime\":{}}",
       "the list of separation models is unreadable: missing field `models` at line 1 column 30"},
      {200, R"({"version":"2.1","runtime":{"x":{"url":"u"}},"models":{}})",
       "the list of separation models is unreadable: missing field `sha256` at line 1 column 43"},
      {200, R"({"version":"2.1","runtime":[],"models":{}})",
       "the list of separation models is unreadable: invalid type: sequence, expected a map at line 1 column 28"},
      {200, "[1]", "the list of separation models is unreadable: invalid type: integer `1`, expected a string at line 1 column 2"},
      {200, R"({"version":"1","version":"2","runtime":{},"models":{}})",
       "the list of separation models is unreadable: duplicate field `version` at line 1 column 24"},
  };
  for (const auto& c : cases) {
    status = c.status;
    manifest = c.body;
    const auto found = find_assets();
    EXPECT_EQ(found ? std::string("found") : found.error(), c.error) << c.body;
  }
  // Nothing is made in the cache folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));

  // The last case left a broken manifest behind. With a good one back in place, the missing folder
  // is the only new cause of failure, and its message comes ahead of the one about this computer.
  status = 200;
  manifest = good;
  env.unset("XDG_CACHE_HOME");
  env.unset("HOME");
  EXPECT_EQ(find_assets(), std::unexpected(std::string("no folder for the separation models")));
}

TEST(SeparateInputs, SourceDownload) {
  const auto dir = harmalux::testing::scratch_dir("separate-download");
  const auto certificate = harmalux::testing::TestCertificate::make(dir / "tls");
  ASSERT_TRUE(certificate);
  harmalux::testing::ScopedEnv env;
  env.set("HARMALUX_CA_FILE", certificate->ca.string());
  const std::string audio(300000, 'a');
  HttpStandIn tls([&](const HttpRequest& r) {
    if (r.target == "/song.mp3?sig=1") return HttpReply{200, audio, {}, false, false};
    if (r.target == "/chunked.mp3") return HttpReply{200, audio, {}, true, false};
    if (r.target == "/empty.mp3") return HttpReply{200, "", {}, false, false};
    // The target is a real song, so a client that followed the redirect would succeed and be
    // noticed.
    if (r.target == "/moved.mp3") {
      return HttpReply{302, "<html>moved</html>", {{"Location", "/song.mp3?sig=1"}}, false, false};
    }
    if (r.target == "/drop.mp3") return HttpReply{200, "", {}, false, true};
    return HttpReply{404, "<html>missing</html>", {}, false, false};
  }, certificate);
  // This server has audio for every path, so a failure here can only come from the plain http
  // scheme. Its empty request list shows that the refusal comes before anything is sent.
  HttpStandIn plain([&](const HttpRequest&) { return HttpReply{200, audio, {}, false, false}; });

  // An empty body with status 200 counts as a success and leaves a file of 0 bytes. Each saved
  // file is readable and writable by its owner alone.
  for (const std::string path : {"/song.mp3?sig=1", "/chunked.mp3", "/empty.mp3"}) {
    const TempFile file = TempFile::make("source.mp3").value();
    ASSERT_TRUE(download_source(tls.base() + path, file)) << path;
    EXPECT_EQ(harmalux::testing::read_bytes(file.path()).size(), path == "/empty.mp3" ? 0u : audio.size()) << path;
    struct stat info{};
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  // The file's owner is still alive when its absence is checked, so the download itself must have
  // left nothing there, not the clean-up at the end of the scope. An unexpected success comes back
  // as "downloaded" and fails the comparison.
  const auto refused = [&](const std::string& url) {
    const TempFile file = TempFile::make("source.mp3").value();
    auto got = download_source(url, file);
    // Nothing that is not the audio is ever kept as the audio.
    EXPECT_FALSE(std::filesystem::exists(file.path())) << url;
    return got ? std::string("downloaded") : got.error();
  };
  EXPECT_EQ(refused(tls.base() + "/missing.mp3"), "the audio could not be downloaded: HTTP 404");
  // A redirect is not followed, and its page is not the audio.
  EXPECT_EQ(refused(tls.base() + "/moved.mp3"), "the audio could not be downloaded: HTTP 302");
  // Only the beginning is compared where the rest of the text is the transport's own reason.
  EXPECT_TRUE(refused(tls.base() + "/drop.mp3").starts_with("the audio could not be downloaded: "));
  EXPECT_TRUE(refused(plain.base() + "/song.mp3").starts_with("the audio could not be downloaded: "));
  EXPECT_TRUE(plain.requests().empty());
  env.unset("HARMALUX_CA_FILE");
  EXPECT_TRUE(refused(tls.base() + "/song.mp3?sig=1").starts_with("the audio could not be downloaded: "));
}

TEST(SeparateInputs, StemsFolder) {
  std::filesystem::path kept;
  {
    auto folder = make_stems_folder();
    ASSERT_TRUE(folder);
    // Copied out of the block, because the path is needed after the owner is gone.
    kept = folder->path();
    EXPECT_TRUE(kept.filename().string().ends_with("-stems"));
    struct stat info{};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nested content makes the removal prove itself recursive: deleting an empty folder would not
    // be enough.
    std::filesystem::create_directories(kept / "deep" / "er");
    harmalux::testing::write_bytes(kept / "deep" / "er" / "vocals.flac", {1, 2, 3});
    // The move hands over the duty to delete. Both objects end with the block, and the folder must
    // still be there under its new owner until then.
    TempDir moved = std::move(*folder);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
