/*
 * Checks where the settings file lies, how it is read and merged, and what is left of it after a
 * failed or interrupted write. A read answers with the default object when the file is missing or
 * cannot be parsed. Saves and updates read the stored object, merge their keys into it, write
 * settings.tmp and rename that over settings.json. The location is worked out from HOME on each
 * call, so the fixture points HOME at a folder of its own, while tests that remove HOME or kill a
 * writer fork a child process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "settings/config.hpp"
#include "base/json_util.hpp"
#include "support/support.hpp"

using nlohmann::json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// The members depend on each other in the order declared: env and dir are both made from home.
// They are also destroyed in reverse, so the folder goes last.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  fs::path dir = home.path() / "Library" / "Application Support" / "Quorvel" / "Sorvanta" / "Player";
  fs::path file = dir / "settings.json";
};

TEST_F(ConfigTest, FolderFollowsHome) {
  EXPECT_EQ(config::config_dir(), dir);
  EXPECT_EQ(config::settings_path(), file);
  // The temporary file lies beside the settings file, because a rename replaces its target in one
  // step only within one file system.
  EXPECT_EQ(config::temporary_path(file), dir / "settings.tmp");
}

TEST_F(ConfigTest, MissingFileReadsAsTheDefaultObject) {
  EXPECT_EQ(config::load_settings(), json::parse(R"({"audioDeviceId":"default","autoplayOnOpen":true,
    "defaultAspectRatio":"auto","loopMode":"off","meterMode":"ppm"})"));
  EXPECT_FALSE(fs::exists(dir));  // reading creates nothing
}

// Only four keys are passed in, yet the five defaults appear too, since the first save merges into
// the default object. The form is fixed: sorted keys, two spaces of indent, empty containers on
// one line, control characters escaped, other UTF-8 left as it is, and no newline at the end.
TEST_F(ConfigTest, SavedFileIsThePrettySortedFormByteForByte) {
  ASSERT_TRUE(config::save_settings(json::parse(R"({"theme":"x","recentFiles":[],"nested":{"b":[1,2.5,-3],"a":{}},
    "text":"q\"\\\n\u0001é"})")));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"audioDeviceId\": \"default\",\n"
            "  \"autoplayOnOpen\": true,\n"
            "  \"defaultAspectRatio\": \"auto\",\n"
            "  \"loopMode\": \"off\",\n"
            "  \"meterMode\": \"ppm\",\n"
            "  \"nested\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      -3\n"
            "    ]\n"
            "  },\n"
            "  \"recentFiles\": [],\n"
            "  \"text\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\",\n"
            "  \"theme\": \"x\"\n"
            "}");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST_F(ConfigTest, FolderAndFilesArePrivate) {
  ASSERT_TRUE(config::save_settings(json{{"theme", "x"}}));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // Library is the topmost folder the save had to create. Checking it shows that the folders on
  // the way are made private too, not just the last one.
  ASSERT_EQ(::stat((home.path() / "Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// volume, muted, loop, osc, remote and wsApi belong to the back end and change through update and
// update_at. save_settings drops them from the object it is given, so a caller that sends back an
// old copy cannot undo a newer volume: 55 stays although the save says 5.
TEST_F(ConfigTest, SaveKeepsTheBackEndsKeysAndEveryOtherStoredKey) {
  ASSERT_TRUE(config::update_at(file, 55, true, false));
  ASSERT_TRUE(config::update(config::set_member("osc", json{{"enabled", true}})));
  ASSERT_TRUE(config::save_settings(json{{"theme", "dark"}, {"lang", "de"}}));
  ASSERT_TRUE(config::save_settings(json{{"volume", 5}, {"muted", false}, {"loop", true}, {"osc", 1},
                                         {"remote", 2}, {"wsApi", 3}, {"theme", "x"}}));
  auto stored = config::load();
  EXPECT_EQ(stored["volume"], 55);
  EXPECT_EQ(stored["muted"], true);
  EXPECT_EQ(stored["loop"], false);
  EXPECT_EQ(stored["osc"], json({{"enabled", true}}));
  // These two were never stored. Dropping them means that they stay absent, not that the caller's
  // value fills the gap.
  EXPECT_FALSE(stored.contains("remote"));
  EXPECT_FALSE(stored.contains("wsApi"));
  EXPECT_EQ(stored["theme"], "x");
  EXPECT_EQ(stored["lang"], "de");  // not named by the second save, still there
}

// Volume is not the reserved key volume, so it is stored like any other.
TEST_F(ConfigTest, KeepListIsCaseSensitive) {
  ASSERT_TRUE(config::save_settings(json{{"Volume", 7}}));
  EXPECT_EQ(config::load()["Volume"], 7);
}

// The check comes before any writing, so the file keeps the same bytes after each refused value.
TEST_F(ConfigTest, NonObjectSavesAreRefusedAndTouchNothing) {
  ASSERT_TRUE(config::save_settings(json{{"theme", "x"}}));
  const auto before = read_file(file);
  for (const auto& value : {json::array({1}), json("text"), json(nullptr), json(3)}) {
    auto r = config::save_settings(value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "settings must be a JSON object");
  }
  EXPECT_EQ(read_file(file), before);
}

// An array is valid JSON, so load_settings returns it unchanged instead of the defaults. A save
// cannot merge into it and starts from an empty object: the result is just the key a, without the
// defaults that a broken file would get.
TEST_F(ConfigTest, NonObjectFileIsAnsweredAsItIsAndReplacedByTheNextChange) {
  fs::create_directories(dir);
  write_file(file, "[1, 2]");
  EXPECT_EQ(config::load_settings(), json::array({1, 2}));
  ASSERT_TRUE(config::save_settings(json{{"a", 1}}));
  EXPECT_EQ(config::load(), json({{"a", 1}}));
}

TEST_F(ConfigTest, UnreadableContentReadsAsDefault) {
  fs::create_directories(dir);
  // Parsing is strict: no comments, no trailing comma and nothing after the value. The last entry
  // is well-formed but nested 100 deep, beyond the limit of 64.
  const std::vector<std::string> broken = {
      "\xEF\xBB\xBF{\"theme\":\"x\"}",  // byte-order mark
      "{\"theme\":\"x\"} trailing",
      "{\"theme\":\"x\",}",
      "// comment\n{}",
      "",
      "{\"theme\":\"\xFF\"}",  // not UTF-8
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const auto& text : broken) {
    write_file(file, text);
    EXPECT_EQ(config::load(), config::default_object()) << text.substr(0, 30);
  }
  // White space around the value is allowed. The result also shows that loading adds no defaults
  // to a readable object.
  write_file(file, "  {\"theme\":\"x\"}\n\t ");
  EXPECT_EQ(config::load(), json({{"theme", "x"}}));
}

TEST_F(ConfigTest, BrokenFileIsReplacedByTheDefaultObjectPlusTheChange) {
  fs::create_directories(dir);
  write_file(file, "{not json");
  ASSERT_TRUE(config::update_at(file, 10, false, true));
  auto expected = config::default_object();
  expected["volume"] = 10;
  expected["muted"] = false;
  expected["loop"] = true;
  EXPECT_EQ(config::load(), expected);
}

// The files beside the settings file that a write kept aside.
std::vector<fs::path> kept_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) out.push_back(e.path());
  return out;
}

// A file that reads as defaults but holds the user's keys is kept, byte for byte and private,
// before the first write replaces it; the warning names the copy; later writes keep nothing.
TEST_F(ConfigTest, UnreadableFileIsKeptBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text fails to load for a different reason. The last one is valid JSON, 16 MiB of x with
  // 12 bytes around it, and is refused for its size alone.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\":\"mine\",\"volume\":12}"},
      {"syntax error", "{\"theme\":\"mine\",}"},
      {"not UTF-8", "{\"theme\":\"\xFF\"}"},
      {"too deep", std::string(100, '[') + std::string(100, ']')},
      {"too big", "{\"theme\":\"" + std::string(16 * 1024 * 1024, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(file, c.text);
    test_support::ScopedCapture capture;
    ASSERT_TRUE(config::save_settings(json{{"theme", "new"}}));
    // By now the first save has put a readable file in place, so this write must make no second
    // copy and log no second warning.
    ASSERT_TRUE(config::update_at(file, 30, false, false));

    auto kept = kept_files(dir);
    ASSERT_EQ(kept.size(), 1u);
    // Comparing inside EXPECT_TRUE keeps 16 MiB of text out of the failure message.
    EXPECT_TRUE(read_file(kept[0]) == c.text);
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // "settings.json.unreadable-20261216T183000Z"
    const auto stamp = kept[0].filename().string().substr(std::string("settings.json.unreadable-").size());
    // Eight digits of date, the T, six digits of time and the Z make 16 characters, with the T at
    // index 8.
    EXPECT_EQ(stamp.size(), 16u) << stamp;
    EXPECT_EQ(stamp[8], 'T');
    EXPECT_EQ(stamp.back(), 'Z');

    std::vector<std::string> warnings;
    for (const auto& l : capture.sink().lines())
      if (l.logger == "config" && l.level == spdlog::level::warn) warnings.push_back(l.text);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];

    // Nothing is rescued from the unreadable text, not even a plainly visible theme or volume. The
    // new file is the defaults plus the two writes, and the old content lives on only in the copy.
    auto expected = config::default_object();
    expected["theme"] = "new";
    expected["volume"] = 30;
    expected["muted"] = false;
    expected["loop"] = false;
    EXPECT_EQ(config::load(), expected);
  }
  // Missing, empty and valid files have nothing to keep.
  for (const char* text : {"", "[1, 2]", "{\"theme\":\"x\"}"}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(file, text);
    ASSERT_TRUE(config::save_settings(json{{"theme", "y"}}));
    EXPECT_TRUE(kept_files(dir).empty()) << text;
  }
}

TEST_F(ConfigTest, WriteFailuresLeaveTheOldFileReadable) {
  ASSERT_TRUE(config::save_settings(json{{"theme", "old"}}));
  const auto before = read_file(file);
  // A folder where the temporary file should go: the write fails even for root.
  fs::create_directory(dir / "settings.tmp");
  auto r = config::save_settings(json{{"theme", "new"}});
  ASSERT_FALSE(r);
  // Only the start of the message is compared, as the rest depends on the system's error text.
  EXPECT_TRUE(r.error().starts_with("failed to write temporary settings: ")) << r.error();
  EXPECT_EQ(read_file(file), before);
  fs::remove(dir / "settings.tmp");

  // A file where the folder should be.
  TempDir other;
  // The location follows HOME at the next call, so the save below goes to this other folder
  // without any reset.
  ScopedEnv env2("HOME", other.path().string());
  write_file(other.path() / "Library", "x");
  r = config::save_settings(json{{"theme", "new"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to create config dir: ")) << r.error();
}

TEST_F(ConfigTest, CommitFailureKeepsTheOldFile) {
  ASSERT_TRUE(config::save_settings(json{{"theme", "old"}}));
  // Renaming a file over a non-empty folder fails.
  fs::remove(file);
  fs::create_directory(file);
  write_file(file / "x", "x");
  // The temporary file can be written here and only the final rename fails, which is why the
  // message differs from the one for a failed write.
  auto r = config::update_at(file, 1, false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to commit settings file: ")) << r.error();
}

// A change is a read, a merge and a write, and the three have to happen as one step. Otherwise a
// thread could write back an object read before another thread's key was added, and that key would
// be lost. Three threads add 25 keys each, so 75 must be there at the end.
TEST_F(ConfigTest, ConcurrentChangesAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        if (t == 0) ASSERT_TRUE(config::update_at(config::settings_path(), static_cast<unsigned>(i), true, true));
        else ASSERT_TRUE(config::save_settings(json{{"k" + std::to_string(t) + "_" + std::to_string(i), i}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored = config::load();
  // One thread alone writes the volume, from 0 up to 24, so its last value must win.
  EXPECT_EQ(stored["volume"], 24);
  for (int t = 1; t < 4; ++t)
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(stored.contains("k" + std::to_string(t) + "_" + std::to_string(i)));
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

// HOME is read per call; these run in a child so the environment of the test stays intact.
int in_child(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers it inherited from the test program, so
  // buffered output is not written twice.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal gives -1, so a crash cannot pass for the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConfigHome, UnsetOrEmptyHomeUsesTmp) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("HOME");
              return config::config_dir() == "/tmp/Library/Application Support/Quorvel/Sorvanta/Player";
            }),
            0);
  // An empty HOME never puts the settings into the working folder.
  TempDir cwd;
  // Joining an empty HOME with Library would give a relative path. The child moves to a temporary
  // folder first, then expects the same absolute path as with HOME unset.
  EXPECT_EQ(in_child([&] {
              ::setenv("HOME", "", 1);
              if (::chdir(cwd.path().c_str()) != 0) return false;
              return config::config_dir() == "/tmp/Library/Application Support/Quorvel/Sorvanta/Player";
            }),
            0);
}

TEST(ConfigHome, SharedTmpRefusesForeignOrLinkedFolders) {
  // Under /tmp without HOME another user could have prepared the folder: a symbolic link in
  // the chain is neither read nor written through.
  EXPECT_EQ(in_child([] {
              TempDir target;
              const fs::path base = "/tmp/Library";
              std::error_code ec;
              // symlink_status looks at the link itself, so even a link that leads nowhere counts
              // as existing and is left alone.
              const bool existed = fs::exists(fs::symlink_status(base));
              if (existed) return true;  // the machine has one of its own; nothing to test here
              fs::create_directory_symlink(target.path(), base, ec);
              if (ec) return false;
              ::unsetenv("HOME");
              // Removing the path deletes the link and not its target. It has to run before the
              // child returns, as the link lies in the shared /tmp and would outlive the test.
              auto cleanup = [&] { fs::remove(base, ec); };
              fs::create_directories(target.path() / "Application Support/Quorvel/Sorvanta/Player");
              write_file(target.path() / "Application Support/Quorvel/Sorvanta/Player/settings.json",
                         R"({"theme":"planted"})");
              // The planted file is valid and reachable through the link, so getting the defaults
              // proves that the link was not followed.
              bool ok = config::load() == config::default_object();
              auto r = config::save_settings(json{{"theme", "x"}});
              ok = ok && !r && r.error().starts_with("failed to create config dir: ");
              cleanup();
              return ok;
            }),
            0);
}

TEST(ConfigCrash, KilledWriterLeavesAParsableFile) {
  TempDir home;
  const auto file = home.path() / "settings.json";
  // The seed makes sure there is a complete file to read even if the first child is killed before
  // it finishes a write.
  ASSERT_TRUE(config::save_to(file, json{{"seed", 0}}));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no end and SIGKILL is the only way out, so the child never returns into the
      // test program. With 200 values of 100 characters, each write is long enough to be hit in
      // the middle.
      for (int i = 0;; ++i) {
        json big = json::object();
        for (int k = 0; k < 200; ++k) big["key" + std::to_string(k)] = std::string(100, 'a' + (i % 26));
        (void)config::save_to(file, big);
      }
    }
    // The delays are 30, 47, 64, 81 and 98 ms, so the kills fall at different points of a write.
    // The child is waited for before the file is read, so nobody is writing by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto parsed = json_util::parse(read_file(file));
    ASSERT_TRUE(parsed.has_value()) << "round " << round;
    EXPECT_TRUE(parsed->is_object());
  }
}

// Arrays may be 64 deep; the 65 case is well-formed and fails only because of the depth. Brackets
// inside a string do not count.
TEST(JsonUtil, DepthBoundAndStrictness) {
  EXPECT_TRUE(json_util::parse(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(json_util::parse(std::string(65, '[') + std::string(65, ']')));
  EXPECT_TRUE(json_util::parse(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
  EXPECT_FALSE(json_util::parse(std::string(1'000'000, '[')));
  EXPECT_FALSE(json_util::parse("1 2"));
}

}  // namespace
