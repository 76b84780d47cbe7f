// Serving the embedded files: the request path, the fall-backs, decompression and types.

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "app/startup.hpp"

namespace {

// A table built in the test from plain texts, compressed like tools/embed does.
class Table {
 public:
  Table(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [key, plain] : files) {
      std::string packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
      std::size_t size = packed.size();
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const uint8_t*>(plain.data()), &size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      packed.resize(size);
      keys_.push_back(key);
      data_.push_back(std::move(packed));
      plain_.push_back(plain.size());
    }
    for (std::size_t i = 0; i < keys_.size(); ++i)
      files_.push_back({keys_[i], {reinterpret_cast<const unsigned char*>(data_[i].data()), data_[i].size()}, plain_[i]});
  }
  std::span<const app::EmbeddedFile> files() const { return files_; }

 private:
  std::vector<std::string> keys_, data_;
  std::vector<std::size_t> plain_;
  std::vector<app::EmbeddedFile> files_;
};

const Table& front_end() {
  static const Table table{
      {"/index.html", "<!doctype html><title>Sorvanta Player</title>"},
      {"/history.html", "<title>history</title>"},
      {"/manual/user_manual_en.html", "<title>manual</title>"},
      {"/manual/index.html", "<title>manual index</title>"},
      {"/assets/index-DTVFwORM.js", "export {}"},
      {"/assets/index-wroyMlk8.css", "body{}"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", std::string("wOF2\0\1\0\0", 8) + "font data"},
      {"/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/caf\xC3\xA9.html", "<title>cafe</title>"},
      {"/empty.txt", ""},
  };
  return table;
}

TEST(ShellAssets, RequestPathsFindTheirEntry) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/history.html/", "/history.html"},
      {"/manual/user_manual_en", "/manual/user_manual_en.html"},  // the ".html" fall-back
      {"/manual", "/manual/index.html"},                          // the "/index.html" fall-back
      {"/manual/", "/manual/index.html"},
      {"/assets/index-DTVFwORM.js", "/assets/index-DTVFwORM.js"},
      {"/no/such/file.png", "/index.html"},  // unknown paths answer the page document
      {"/assets/", "/index.html"},
      {"//", "/index.html"},
      {"/caf%C3%A9", "/caf\xC3\xA9.html"},   // percent-decoded before the look-up
      {"/%2Findex.html", "/index.html"},
      {"/caf%E9", "/index.html"},            // not UTF-8: replaced, then unknown
  };
  for (const auto& c : cases) {
    const auto* f = shell::find_asset(front_end().files(), c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->key, c.key) << c.path;
  }
}

TEST(ShellAssets, EveryRequestIsDecompressedAndTyped) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", "text/html", "<!doctype html><title>Sorvanta Player</title>"},
      {"/manual/user_manual_en", "text/html", "<title>manual</title>"},
      {"/assets/index-DTVFwORM.js", "text/javascript", "export {}"},
      {"/assets/index-wroyMlk8.css", "text/css", "body{}"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "application/font-woff",
       std::string("wOF2\0\1\0\0", 8) + "font data"},
      {"/favicon.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/empty.txt", "text/plain", ""},
  };
  for (const auto& c : cases) {
    auto asset = shell::serve(front_end().files(), c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    EXPECT_EQ(asset->body, c.body) << c.path;
  }
  // Each request gets its own buffer.
  auto a = shell::serve(front_end().files(), "/");
  auto b = shell::serve(front_end().files(), "/");
  EXPECT_NE(a->body.data(), b->body.data());
}

TEST(ShellAssets, TypesComeFromTheDataBeforeTheExtension) {
  EXPECT_EQ(shell::content_type_of("/font.bin", "wOFFxxxx"), "application/font-woff");
  EXPECT_EQ(shell::content_type_of("/logo.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(shell::content_type_of("/a.png", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(shell::content_type_of("/dir.v2/file", "x"), "application/octet-stream");
}

TEST(ShellAssets, PercentDecodingReplacesWhatIsNotUtf8) {
  EXPECT_EQ(shell::percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(shell::percent_decode_lossy("%4"), "%4");
  EXPECT_EQ(shell::percent_decode_lossy("%G1"), "%G1");
  EXPECT_EQ(shell::percent_decode_lossy("caf%e9"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(shell::percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(shell::percent_decode_lossy("a+b"), "a+b");
}

TEST(ShellAssets, ATableWithoutThePageDocumentIsRefused) {
  Table broken{{"/other.html", "x"}};
  EXPECT_EQ(shell::find_asset(broken.files(), "/"), nullptr);
  EXPECT_FALSE(shell::serve(broken.files(), "/"));
  EXPECT_FALSE(app::build_description(broken.files()));
  auto description = app::build_description(front_end().files());
  ASSERT_TRUE(description);
  EXPECT_EQ(description->main_window.title, "Sorvanta Player");
  EXPECT_FALSE(description->main_window.visible);
  EXPECT_EQ(description->version, "35.10.9");
}

}  // namespace
