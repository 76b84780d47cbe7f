/*
 * Tests the update path from version text to stored installer. The pure parts (version keys,
 * manifest parsing, JSON form, digests) are checked with tables and fixed values. The network
 * parts run against a loopback HTTPS server whose replies are set with routes before a call and
 * whose request log is read after it, which is how a test shows that an address was never asked. A
 * Transport carries the CA file, limits, timeouts and target folder into each call, so tests can
 * shorten them without touching the program's defaults.
 */
#include "update/update.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/https_standin.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpsStandin;
using test_support::TempDir;

TEST(VersionKey, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> key;
  };
  // Both accepted forms give one number: major times 10000 plus the rest. So 35.1009 is 350000 +
  // 1009, and 35.10.9 is 350000 + 10 * 100 + 9, again 351009. The last part is not held to two
  // digits: 1.2.345 gives 10000 + 200 + 345 = 10545. The two-part form needs exactly four digits
  // after the dot, which is why 35.100 and 35.10009 have no key. Blanks and a single plus are
  // accepted at the start, but not inside.
  const Case cases[] = {
      {"35.1009", 351009},
      {"35.10.9", 351009},
      {"  35.1009\t", 351009},
      {"+35.10.9", 351009},
      {"1.2.345", 10545},
      {"35.1010", 351010},
      {"0.0.0", 0},
      {"36", std::nullopt},
      {"35.10", std::nullopt},
      {"35.100", std::nullopt},
      {"35.10009", std::nullopt},
      {"35.10.9-beta", std::nullopt},
      {"35.+100", std::nullopt},  // the four digits must be digits
      {"-35.10.9", std::nullopt},
      {"35. 10.9", std::nullopt},
      {"35..9", std::nullopt},
      {"++35.10.9", std::nullopt},
      {"35.10.9.1", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},  // 2^64 does not parse
      // Parts within 64 bits but a key beyond them wrap, as the key is defined.
      {"18446744073709551615.0.0", static_cast<std::uint64_t>(18446744073709551615ull * 10000ull)},
  };
  for (const auto& c : cases) EXPECT_EQ(update::version_key(c.text), c.key) << '"' << c.text << '"';
}

TEST(Manifest, Table) {
  struct Case {
    const char* text;
    const char* latest;
    std::optional<std::string> url, sha;
  };
  const std::string d(64, 'a');
  // The meaning of a line comes from its position: version, address, digest. A blank second line
  // therefore leaves the address unset while the third is still read as the digest, and later
  // lines are ignored. Blanks and carriage returns around a line are cut off. Parsing does not
  // judge the values: abc passes as a digest here and is refused later, by run_update_process.
  const Case cases[] = {
      {"", "", {}, {}},
      {"35.1009", "35.1009", {}, {}},
      {"35.1009\n", "35.1009", {}, {}},
      {"35.1010\nhttps://h/u/x.pkg\nabc\n", "35.1010", "https://h/u/x.pkg", "abc"},
      {" 35.1010 \r\n  https://h/u/x.pkg\t\r\n abc \r\n", "35.1010", "https://h/u/x.pkg", "abc"},
      {"35.1010\n\nabc\nignored\nlines", "35.1010", {}, "abc"},
      {"\n\n", "", {}, {}},
      {"35.1010\n   \n  \n", "35.1010", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = update::read_manifest(c.text);
    EXPECT_EQ(m.latest, c.latest);
    EXPECT_EQ(m.installer_url, c.url);
    EXPECT_EQ(m.sha256, c.sha);
  }
}

TEST(UpdateResult, KeysInOrder) {
  update::UpdateCheckResult r{true, "35.1009", "35.1010", "https://x/y", std::nullopt};
  // Comparing the dumped text pins the key order as well as the values. A plain nlohmann::json
  // object sorts its keys, which would put currentVersion first, so to_json needs a type that
  // keeps insertion order. An absent value is written as null, not left out.
  EXPECT_EQ(update::to_json(r).dump(),
            R"({"updateAvailable":true,"currentVersion":"35.1009","latestVersion":"35.1010","installerUrl":"https://x/y","sha256":null})");
}

TEST(UpdateAddresses, FolderAndManifest) {
  EXPECT_TRUE(update::folder_address().starts_with("https://"));
  EXPECT_TRUE(update::folder_address().ends_with("/updates/player/"));
  EXPECT_EQ(update::manifest_address(), update::folder_address() + "macos_version.txt");
}

// A real HTTPS peer on loopback with a throw-away CA.
class UpdateServer : public ::testing::Test {
 protected:
  HttpsStandin server;
  TempDir tmp;
  // Returns a new Transport on each call, so a test can change limits or the folder in its own
  // copy. The CA file is what lets the client accept the server's certificate.
  update::Transport transport() const {
    update::Transport t;
    t.ca_file = server.ca_file();
    t.temp_folder = tmp.path();
    return t;
  }
  // The same path as the program's folder_address, but on the loopback server.
  std::string folder() const { return server.base() + "/updates/player/"; }
  std::string manifest() const { return folder() + "macos_version.txt"; }
  fs::path stored() const { return tmp.path() / "sorvanta_player_update"; }
};

TEST_F(UpdateServer, CheckReadsTheManifest) {
  const std::string digest(64, 'b');
  struct Case {
    json reply;
    bool available;
    std::string latest;
    json url, sha;
  };
  // Each reply is compared with the current version 35.1009, key 351009. 35.10.10 has key 351010
  // and counts as newer, 35.1008 does not, and 36 has no key, so it offers no update although its
  // text is still reported. The address x comes back as it stands: checking it is left to
  // run_update_process. The chunked and no_length replies cover bodies sent in other ways than
  // with a stated length.
  const std::vector<Case> cases = {
      {{{"body", "35.1010\n" + folder() + "x.pkg\n" + digest + "\n"}}, true, "35.1010", folder() + "x.pkg", digest},
      {{{"body", "35.1009\n"}}, false, "35.1009", nullptr, nullptr},
      {{{"body", ""}}, false, "", nullptr, nullptr},
      {{{"body", "36\n"}}, false, "36", nullptr, nullptr},
      {{{"body", " 35.10.10 \r\n x \r\n"}, {"chunked", true}}, true, "35.10.10", "x", nullptr},
      {{{"body", "35.1008\n"}, {"no_length", true}}, false, "35.1008", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    server.routes({{"/updates/player/macos_version.txt", json::array({c.reply})}});
    auto r = update::check_for_update(manifest(), "35.1009", transport());
    ASSERT_TRUE(r) << r.error();
    // Converting to plain json may lose the key order, which does no harm since the values are
    // looked up by name.
    const json j = update::to_json(*r);
    EXPECT_EQ(j["updateAvailable"], c.available);
    EXPECT_EQ(j["currentVersion"], "35.1009");
    EXPECT_EQ(j["latestVersion"], c.latest);
    EXPECT_EQ(j["installerUrl"], c.url);
    EXPECT_EQ(j["sha256"], c.sha);
  }
  // No header of ours: libcurl names itself.
  const auto seen = server.requests("/updates/player/");
  // Stops here when nothing was logged, since back on an empty list is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().user_agent.starts_with("libcurl/")) << seen.back().user_agent;
}

TEST_F(UpdateServer, CheckFailsWithTheManifestAddress) {
  server.routes({{"/updates/player/macos_version.txt", json::array({{{"status", 404}}})}});
  auto r = update::check_for_update(manifest(), "35.1009", transport());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not fetch update manifest from: " + manifest());
}

// get_text is what probe_url answers with: any failure is nothing.
TEST_F(UpdateServer, GetTextFailures) {
  auto t = transport();
  t.text_timeout = std::chrono::seconds(30);  // 10 MiB through Python's TLS on a busy machine
  auto quick = transport();
  quick.text_timeout = std::chrono::milliseconds(400);  // the program's 5 s, shortened
  test_support::write_file(tmp.path() / "ok", "fine \xff");
  // The two large bodies sit on either side of the limit: 10 MiB exactly is accepted, one byte
  // more is refused. The larger one is chunked, so the excess can't be known from a length header
  // and must be noticed while reading. The /ok body ends in a byte that is not valid UTF-8 and is
  // expected back as the replacement character, three bytes long.
  server.routes({
      {"/ok", json::array({{{"body_file", (tmp.path() / "ok").string()}}})},
      {"/missing", json::array({{{"status", 404}, {"body", "no"}}})},
      {"/error", json::array({{{"status", 500}}})},
      {"/slow", json::array({{{"delay", 1.5}, {"body", "late"}}})},
      {"/to-https", json::array({{{"status", 302}, {"location", server.base() + "/ok"}}})},
      {"/to-http", json::array({{{"status", 302}, {"location", "http://127.0.0.1:1/ok"}}})},
      {"/huge", json::array({{{"body_size", 10 * 1024 * 1024 + 1}, {"chunked", true}}})},
      {"/limit", json::array({{{"body_size", 10 * 1024 * 1024}}})},
  });
  EXPECT_EQ(update::get_text(server.base() + "/ok", t), "fine \xEF\xBF\xBD");
  EXPECT_EQ(update::get_text(server.base() + "/to-https", t), "fine \xEF\xBF\xBD");
  // A failed fetch becomes an empty string here, so the size comparison fails cleanly instead of
  // reading an empty optional.
  EXPECT_EQ(update::get_text(server.base() + "/limit", t).value_or("").size(), 10u * 1024 * 1024);
  for (const char* path : {"/missing", "/error", "/to-http", "/huge"})
    EXPECT_FALSE(update::get_text(server.base() + path, t)) << path;
  EXPECT_FALSE(update::get_text(server.base() + "/slow", quick));
  EXPECT_FALSE(update::get_text("not an address", t));
  EXPECT_FALSE(update::get_text("http://127.0.0.1:1/", t));
}

// The reachability probe answers for plain http:// pages as for https:// ones; the manifest
// (and with it the installer address) still comes over https:// alone.
TEST(UpdateProbe, PlainHttpIsProbedButNeverTrustedForTheManifest) {
  HttpsStandin plain(true);
  HttpsStandin secure;
  const std::string manifest_text =
      "35.1010\n" + secure.base() + "/updates/player/x.pkg\n" + std::string(64, 'a') + "\n";
  const json routes = {{"/news", json::array({{{"body", "<p>news</p>"}}})},
                       {"/gone", json::array({{{"status", 404}}})},
                       {"/to-https", json::array({{{"status", 302}, {"location", secure.base() + "/news"}}})},
                       {"/updates/player/macos_version.txt", json::array({{{"body", manifest_text}}})}};
  plain.routes(routes);
  secure.routes({{"/news", json::array({{{"body", "<p>news</p>"}}})},
                 {"/to-http", json::array({{{"status", 302}, {"location", plain.base() + "/news"}}})}});
  update::Transport t;
  t.ca_file = secure.ca_file();
  ASSERT_TRUE(plain.base().starts_with("http://"));
  // Setting the flag shows that check_for_update and get_bytes hold to https even when the caller
  // asks otherwise.
  update::Transport asking_for_http = t;  // what the manifest and the download ignore
  asking_for_http.allow_plain_http = true;
  EXPECT_TRUE(update::probe(plain.base() + "/news", t));
  EXPECT_TRUE(update::probe(plain.base() + "/to-https", t));
  EXPECT_TRUE(update::probe(secure.base() + "/news", t));
  // A probe may go from https down to http, the step get_text refuses for the same address further
  // down.
  EXPECT_TRUE(update::probe(secure.base() + "/to-http", t));
  EXPECT_FALSE(update::probe(plain.base() + "/gone", t));
  EXPECT_FALSE(update::probe("ftp://127.0.0.1:1/news", t));
  EXPECT_FALSE(update::probe("http://127.0.0.1:1/news", t));
  // One request came from the direct probe and one through the redirect of /to-http; the /to-https
  // probe ended at the other server's /news.
  EXPECT_EQ(plain.requests("/news").size(), 2u);

  // The same server as the manifest's: never read, not even asked.
  const std::string manifest = plain.base() + "/updates/player/macos_version.txt";
  auto check = update::check_for_update(manifest, "35.1009", asking_for_http);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "could not fetch update manifest from: " + manifest);
  EXPECT_FALSE(update::get_text(plain.base() + "/news", t));
  auto bytes = update::get_bytes(plain.base() + "/news", asking_for_http);
  EXPECT_FALSE(bytes);
  EXPECT_TRUE(plain.requests("/updates/").empty());
  // A redirect from https:// to http:// is not followed for the manifest either.
  EXPECT_FALSE(update::get_text(secure.base() + "/to-http", t));
  // Still the two requests of the probes, so none of the refused calls above reached this page.
  EXPECT_EQ(plain.requests("/news").size(), 2u);
}

TEST_F(UpdateServer, InstallerAddressAndDigestCheckedBeforeAnyDownload) {
  const std::string good(64, 'c');
  const std::string outside = "installer URL outside " + folder() + " refused";
  const std::string malformed = "malformed installer URL refused";
  const std::string no_digest = "update manifest carries no valid SHA-256 \u2014 update refused";
  struct Case {
    std::string url, digest, error;
  };
  // The first three rows miss the folder prefix by host, scheme or path; substr(5) cuts off
  // "https", so the second differs from a good address in its scheme alone. The following rows
  // have the right prefix but an unacceptable remainder: no file name, a query or fragment, a
  // backslash, a parent step, or an escape that is broken or hides one of these. The check is
  // stricter than path rules need: sub/..x is refused although ..x is an ordinary name. The digest
  // rows cover a length of 63, a length of 65, and 64 characters with one that is not hex.
  const std::vector<Case> cases = {
      {"https://elsewhere.example/updates/player/x.pkg", good, outside},
      {"http" + folder().substr(5) + "x.pkg", good, outside},
      {server.base() + "/updates/x.pkg", good, outside},
      {folder(), good, malformed},
      {folder() + "x.pkg?y=1", good, malformed},
      {folder() + "x.pkg#top", good, malformed},
      {folder() + "sub\\x.pkg", good, malformed},
      {folder() + "../x.pkg", good, malformed},
      {folder() + "sub/..x", good, malformed},
      // What a server reads after percent-decoding counts, and no escape may add a folder level.
      {folder() + "%2e%2e/x.pkg", good, malformed},
      {folder() + "%2E%2E/%2e%2E/x.pkg", good, malformed},
      {folder() + ".%2e/x.pkg", good, malformed},
      {folder() + "sub/%2e./x.pkg", good, malformed},
      {folder() + "..%2fx.pkg", good, malformed},
      {folder() + "sub%2Fx.pkg", good, malformed},
      {folder() + "sub%2fx.pkg", good, malformed},
      {folder() + "sub%5cx.pkg", good, malformed},
      {folder() + "x.pkg%3Fy=1", good, malformed},
      {folder() + "x.pkg%23top", good, malformed},
      {folder() + "%252e%252e/x.pkg", good, malformed},  // decoded twice by some servers
      {folder() + "x%00.pkg", good, malformed},
      {folder() + "x%0d%0a.pkg", good, malformed},
      {folder() + "x%zz.pkg", good, malformed},
      {folder() + "x.pkg%2", good, malformed},
      // An escape of an ordinary character passes the address check (the digest is refused).
      {folder() + "sub/x%20y.pkg", "", no_digest},
      {folder() + "x.pkg", "", no_digest},
      {folder() + "x.pkg", std::string(63, 'a'), no_digest},
      {folder() + "x.pkg", std::string(65, 'a'), no_digest},
      {folder() + "x.pkg", std::string(63, 'a') + "g", no_digest},
  };
  for (const auto& c : cases) {
    auto r = update::run_update_process(c.url, c.digest, folder(), transport());
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // An empty log proves that the refusals came before any request, not after a failed download.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(stored()));
}

TEST_F(UpdateServer, InstallerStoredOnlyWhenTheDigestMatches) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL; a plain literal turned into a string
  // would end at it. The body is 18 + 200000 bytes long.
  const std::string body = "installer \x00\x01 bytes"s + std::string(200000, 'z');
  const std::string digest = update::sha256_hex(body);
  // A folder apart from tmp, so that the served file and the link target don't upset the count of
  // entries in the download folder at the end.
  TempDir files;
  test_support::write_file(files.path() / "installer", body);
  server.routes({
      {"/updates/player/sub/x.pkg", json::array({{{"body_file", (files.path() / "installer").string()}, {"chunked", true}}})},
      {"/updates/player/moved.pkg", json::array({{{"status", 301}, {"location", folder() + "sub/x.pkg"}}})},
      {"/updates/player/gone.pkg", json::array({{{"status", 404}}})},
  });

  // A wrong digest writes nothing.
  const std::string wrong(64, 'd');
  // The digest is well formed, so the call gets past the early checks and fails on the downloaded
  // bytes.
  auto r = update::run_update_process(folder() + "sub/x.pkg", wrong, folder(), transport());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SHA-256 mismatch! Expected " + wrong + ", got " + digest);
  EXPECT_FALSE(fs::exists(stored()));

  auto gone = update::run_update_process(folder() + "gone.pkg", digest, folder(), transport());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("404"), std::string::npos) << gone.error();

  // A link planted at the name is replaced, its target left alone; upper case digest matches.
  const fs::path victim = files.path() / "victim";
  test_support::write_file(victim, "keep");
  fs::create_symlink(victim, stored());
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The address redirects to sub/x.pkg, so this also shows that a redirect is followed and the
  // digest is taken over the final body.
  auto ok = update::run_update_process(folder() + "moved.pkg", upper, folder(), transport());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(test_support::read_file(victim), "keep");
  // This must come before the read and the stat below, since both follow links and would otherwise
  // describe the target.
  ASSERT_FALSE(fs::is_symlink(stored()));
  EXPECT_EQ(test_support::read_file(stored()), body);
  struct stat st {};
  ASSERT_EQ(::stat(stored().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // never marked executable
  // Nothing but the stored file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateServer, OversizedOrSlowDownloadWritesNothing) {
  auto t = transport();
  t.bytes_limit = 100000;  // the program's 128 MiB, shortened
  t.bytes_timeout = std::chrono::milliseconds(400);
  // Both big bodies are one byte over the limit of 100000. The chunked one gives no length
  // beforehand, so it has to be stopped while it is being received. The slow reply outlasts the
  // 400 ms timeout, and the last one redirects from https to http.
  server.routes({
      {"/updates/player/big.pkg", json::array({{{"body_size", 100001}, {"chunked", true}}})},
      {"/updates/player/big2.pkg", json::array({{{"body_size", 100001}}})},
      {"/updates/player/slow.pkg", json::array({{{"delay", 1.5}, {"body", "x"}}})},
      {"/updates/player/http.pkg", json::array({{{"status", 302}, {"location", "http://127.0.0.1:1/x"}}})},
  });
  const std::string digest(64, 'e');
  for (const char* name : {"big.pkg", "big2.pkg", "slow.pkg", "http.pkg"}) {
    auto r = update::run_update_process(folder() + name, digest, folder(), t);
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(r.error().empty());
    // The error must not mention the digest: the download itself has to fail, rather than a
    // cut-off body being passed on and refused as a mismatch.
    EXPECT_EQ(r.error().find("SHA-256"), std::string::npos) << name << ": " << r.error();
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(UpdateServer, UnwritableFolderGivesTheSystemText) {
  const std::string body = "x";
  server.routes({{"/updates/player/x.pkg", json::array({{{"body", body}}})}});
  auto t = transport();
  // This folder is never created. The address and digest are right, so the call gets as far as
  // storing the file, and the expected text is the system's message for ENOENT.
  t.temp_folder = tmp.path() / "missing";
  auto r = update::run_update_process(folder() + "x.pkg", update::sha256_hex(body), folder(), t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(update::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The expected text is lower-case hex, 64 characters for the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(update::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
