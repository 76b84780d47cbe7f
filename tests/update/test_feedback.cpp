/*
 * Exercises the sending of feedback mail over a real SMTP session on loopback, and the payload
 * reader on its own. SmtpRelay runs a Python script as a child process and learns everything from
 * files in a shared folder: the port, the accepted mails, and the counts of sessions and stalled
 * messages. The Feedback fixture gives each test a new relay and an account file with the matching
 * login, and relay() joins the two into the settings for send_mail. Tests then change the payload,
 * the account file or the settings and compare the error text with what the relay recorded. The
 * mail test expects the hardware serial to be still unknown, so it must come before any other
 * sender in the same process.
 */
#include "update/feedback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/support.hpp"
#include "update/machine_info.hpp"

namespace {

namespace fs = std::filesystem;
using feedback::FeedbackPayload;
using nlohmann::json;
using test_support::TempDir;

// Used both on the relay's command line and in the account file, so a change here reaches both
// sides. The login test also searches the log for these texts.
constexpr const char* kUser = "relay-user";
constexpr const char* kPassword = "Pw9!xQ2#zL7k";

// The default mode is 0600, which the account reader insists on. It is set explicitly after the
// write, so the process's umask has no say in it.
void write_account(const fs::path& file, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  test_support::write_file(file, text);
  fs::permissions(file, mode);
}

// Serialising through the JSON library escapes whatever the password contains.
std::string account_json(std::string_view password = kPassword) {
  return json{{"user", kUser}, {"password", password}}.dump();
}

// aiosmtpd with implicit TLS (a throw-away CA) and a login, on loopback.
class SmtpRelay {
 public:
  // `mode` "stall-after-data": the relay takes the message and then never answers again.
  explicit SmtpRelay(std::string mode = {}) {
    // The script gets its working folder, the login it should accept and, if given, the mode.
    std::vector<std::string> argv = {"/usr/bin/python3", SORVANTA_SOURCE_DIR "/tests/update/smtp_standin.py",
                                     dir_.path().string(), kUser, kPassword};
    if (!mode.empty()) argv.push_back(mode);
    pid_ = test_support::spawn_program(argv, (dir_.path() / "relay.log").string());
    // The port file is the sign that the relay is up. After 20 s without it the exception carries
    // the relay's log, which would otherwise vanish with the folder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_.path() / "port")) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the SMTP stand-in did not start: " + test_support::read_file(dir_.path() / "relay.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(test_support::read_file(dir_.path() / "port"));
  }
  // Runs before the members are destroyed, so the child is ended before dir_ removes the folder it
  // writes to.
  ~SmtpRelay() { test_support::end_program(pid_); }

  // Each call returns a new value, so a test can change the mailbox or the time-out for itself
  // alone. The mailbox serves as both sender and recipient.
  feedback::Relay relay(const fs::path& account_file) const {
    feedback::Relay r;
    r.host = "127.0.0.1";
    r.port = port_;
    r.mailbox = "feedback@example.org";
    r.account_file = account_file;
    // The relay's certificate comes from its own CA, which no system store knows.
    r.ca_file = dir_.path() / "ca.pem";
    r.timeout = std::chrono::seconds(30);
    return r;
  }
  // The n-th mail the relay accepted (1-based), as Python's email package read it.
  json mail(int n) const {
    // The file may appear a little after send_mail returns, so this waits up to 250 times 20 ms, 5
    // s in all.
    const fs::path file = dir_.path() / ("mail-" + std::to_string(n) + ".json");
    for (int i = 0; i < 250 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return json::parse(test_support::read_file(file));
  }
  // Messages the stalling relay took and left unanswered.
  int stalled() const { return lines_in("stalled"); }
  // Zero here is how the tests prove that a send gave up before it connected.
  int sessions() const { return lines_in("sessions"); }

 private:
  // A file not yet written counts as 0. Newlines are counted, so a last line without one is left
  // out.
  int lines_in(const char* name) const {
    const fs::path file = dir_.path() / name;
    if (!fs::exists(file)) return 0;
    const std::string text = test_support::read_file(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override { write_account(account_, account_json()); }
  SmtpRelay smtp;
  TempDir home;
  // Initialised from home, so it must stay declared after it.
  fs::path account_ = home.path() / "feedback-relay.json";
  feedback::Relay relay() const { return smtp.relay(account_); }
};

// Splits at each newline and keeps empty pieces: "a\n" gives "a" and "". In the last round nl is
// npos, and the oversized length makes substr run to the end.
std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto nl = body.find('\n', start);
    out.push_back(body.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST_F(Feedback, MailsAsTheRelayReadsThem) {
  // Holds just while nothing in this process has asked for the serial yet.
  EXPECT_FALSE(machine_info::HARDWARE_SERIAL.known());  // the first mail computes it
  // Longer than the 998 octets that a mail line may have, which forces quoted-printable.
  const std::string long_line(1200, 'w');
  struct Case {
    const char* what;
    FeedbackPayload payload;
    json reply_to;          // [[name, address]] or null
    std::string from_line;  // the body's second line
    std::string encoding;
    std::string subject;
  };
  // The payload's fields are in the order category, message, email, name. Reply-To expects trimmed
  // texts, while the body's From line keeps them as typed. In the last case CR and LF each become
  // a space in the headers, hence the two spaces before "Bcc:".
  const std::vector<Case> cases = {
      {"spaces around name and email, dot lines",
       {"question", "Hello\n.\n.dot line\n..two", "  user@example.com ", "  Jane Doe  "},
       json::array({json::array({"Jane Doe", "user@example.com"})}),
       "From:   Jane Doe   <  user@example.com >", "7bit",
       "Sorvanta Player: Feedback [question]"},
      {"no email, no name", {"bug", "x", "", ""}, nullptr, "From:  <>", "7bit", "Sorvanta Player: Feedback [bug]"},
      {"blank email keeps the raw texts", {"bug", "x", "   ", "Ann"}, nullptr, "From: Ann <   >", "7bit",
       "Sorvanta Player: Feedback [bug]"},
      {"email without a name", {"other", "x", "a@b.org", " "}, json::array({json::array({"", "a@b.org"})}),
       "From:   <a@b.org>", "7bit", "Sorvanta Player: Feedback [other]"},
      {"empty message", {"suggestion", "", "", ""}, nullptr, "From:  <>", "7bit", "Sorvanta Player: Feedback [suggestion]"},
      {"non-ASCII text", {"Fehler \xC3\xBC", "Gr\xC3\xBC\xC3\x9F" "e\r\nZeile 2", "j@example.de", "J\xC3\xBCrgen \"Q\" M"},
       json::array({json::array({"J\xC3\xBCrgen \"Q\" M", "j@example.de"})}), "From: J\xC3\xBCrgen \"Q\" M <j@example.de>",
       "quoted-printable", "Sorvanta Player: Feedback [Fehler \xC3\xBC]"},
      {"a line over 998 octets", {"bug", long_line, "", ""}, nullptr, "From:  <>", "quoted-printable",
       "Sorvanta Player: Feedback [bug]"},
      {"a name too long for one header line", {"bug", "x", "a@b.org", std::string(1000, 'n')},
       json::array({json::array({std::string(1000, 'n'), "a@b.org"})}), "From: " + std::string(1000, 'n') + " <a@b.org>",
       "quoted-printable", "Sorvanta Player: Feedback [bug]"},
      {"CR and LF in name and category add no header",
       {"bug\r\nBcc: evil@example.net", "x", "a@b.org", "Eve\r\nBcc: evil@example.net"},
       json::array({json::array({"Eve  Bcc: evil@example.net", "a@b.org"})}), "Bcc: evil@example.net", "7bit",
       "Sorvanta Player: Feedback [bug  Bcc: evil@example.net]"},
  };
  // Matches the relay's own numbering from 1, as each case sends exactly one mail to the same
  // relay.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = feedback::send_mail(c.payload, relay());
    ASSERT_TRUE(sent) << sent.error();
    const json mail = smtp.mail(++n);
    // ASSERT, because the checks below need the parsed fields.
    ASSERT_FALSE(mail.contains("error")) << mail["error"];
    EXPECT_EQ(mail["mail_from"], "feedback@example.org");
    EXPECT_EQ(mail["rcpt_tos"], json::array({"feedback@example.org"}));
    EXPECT_EQ(mail["from"], json::array({json::array({"Sorvanta Player", "feedback@example.org"})}));
    EXPECT_EQ(mail["headers"]["To"], json::array({"Sorvanta Player <feedback@example.org>"}));
    json reply_to = mail["reply_to"];
    if (c.payload.name.size() > 600 && reply_to.is_array()) {
      // Folded encoded words: Python's address reader keeps the folding space between them
      // (RFC 2047 drops it), so compare without spaces.
      std::string n = reply_to[0][0];
      // In this block n is the name and hides the mail counter.
      std::erase(n, ' ');
      reply_to[0][0] = n;
    }
    EXPECT_EQ(reply_to, c.reply_to);
    EXPECT_EQ(mail["content_type"], "text/plain");
    EXPECT_EQ(mail["charset"], "utf-8");
    EXPECT_EQ(mail["transfer_encoding"], c.encoding);
    EXPECT_FALSE(mail["multipart"]);
    EXPECT_EQ(mail["defects"], json::array());
    for (const char* h : {"Date", "Message-ID", "MIME-Version", "Subject"}) EXPECT_TRUE(mail["headers"].contains(h)) << h;
    // The case with line breaks in name and category must not have produced this header.
    EXPECT_FALSE(mail["headers"].contains("Bcc"));
    // The body as the relay decoded it: the template with the fields as typed.
    const std::string serial = machine_info::HARDWARE_SERIAL.get();
    ASSERT_EQ(serial.size(), 28u);
    // The body is built from the raw fields, so the 1000-letter name also makes a line over the
    // limit and that case expects quoted-printable.
    std::string expected = "Category: " + c.payload.category + "\nFrom: " + c.payload.name + " <" + c.payload.email +
                           ">\nVersion: 35.1009\nSerial: " + serial + "\n\n" + c.payload.message;
    // The decoded body has bare newlines, so each CR before an LF goes: "e\r\nZeile 2" becomes
    // "e\nZeile 2".
    for (auto at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n")) expected.erase(at, 1);
    // The mail's text ends with a newline. An empty message adds none, because the template before
    // it already ends in one.
    if (!expected.ends_with('\n')) expected += '\n';
    EXPECT_EQ(mail["body"], expected);
    EXPECT_EQ(lines_of(mail["body"])[1], c.from_line);
    EXPECT_EQ(mail["headers"]["Subject"], json::array({c.subject}));
  }
}

TEST_F(Feedback, BadUserAddressMakesNoConnection) {
  // Among them are a line break meant to add a header, a doubled @, a domain label that starts
  // with a hyphen and a non-ASCII local part. All get the same fixed text, which does not repeat
  // the input.
  for (const char* email : {"no-at-sign", "a@b.org\r\nBcc: x@y.org", "two@@b.org", "a b@c.org", "a@-b.org", "\xC3\xBC@b.org"}) {
    auto r = feedback::send_mail({"bug", "x", email, "n"}, relay());
    ASSERT_FALSE(r) << email;
    EXPECT_EQ(r.error(), "Invalid email address") << email;
  }
  // The address is checked before the relay is contacted.
  EXPECT_EQ(smtp.sessions(), 0);
}

TEST_F(Feedback, RefusedLoginNamesNoAccount) {
  // Attached before the first send, so the log of both the refused and the accepted login is
  // searched.
  test_support::ScopedCapture capture;
  write_account(account_, account_json("wrong-password"));
  auto r = feedback::send_mail({"bug", "x", "", ""}, relay());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("feedback could not be sent: ")) << r.error();
  // A reason must follow the fixed prefix.
  EXPECT_GT(r.error().size(), std::string("feedback could not be sent: ").size());
  // The right login then works on the same relay, which shows that the password alone caused the
  // refusal.
  write_account(account_, account_json());
  ASSERT_TRUE(feedback::send_mail({"bug", "x", "", ""}, relay()));
  for (const auto& line : capture.sink().lines()) {
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("wrong-password"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(kUser), std::string::npos) << line.text;
  }
  EXPECT_EQ(r.error().find("wrong-password"), std::string::npos);
  EXPECT_EQ(r.error().find(kUser), std::string::npos);
}

// A missing account file and one that is there but refused answer differently: the refusal
// names the file and the reason, never what the file holds.
TEST_F(Feedback, UnusableAccountFileIsRefused) {
  const std::string good = account_json();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;  // empty: the file is missing
  };
  // A valid account with the right mode, so the link to it can be refused just for being a link.
  const fs::path elsewhere = home.path() / "elsewhere.json";
  write_account(elsewhere, good);
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, ""},
      {"readable by others", [&](const fs::path& f) { write_account(f, good, fs::perms(0644)); },
       "group or others may read or write it (it must have mode 0600)"},
      {"group may write", [&](const fs::path& f) { write_account(f, good, fs::perms(0620)); },
       "group or others may read or write it (it must have mode 0600)"},
      {"a symbolic link", [&](const fs::path& f) { fs::create_symlink(elsewhere, f); }, "it is a symbolic link"},
      {"a dangling symbolic link", [&](const fs::path& f) { fs::create_symlink(home.path() / "nowhere", f); },
       "it is a symbolic link"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "it is not a regular file"},
      {"owned by another user", [&](const fs::path& f) {
         write_account(f, good);
         // Giving a file to another user takes privilege (CAP_CHOWN on Linux). A failed ASSERT
         // leaves this lambda alone; the checks in the loop still run.
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       }, "it is not owned by this user"},
      {"a key given twice", [](const fs::path& f) {
         // Written as raw text because a json object cannot hold the same key twice.
         write_account(f, R"({"user":"a","password":"b","password":"c"})");
       }, "a key is given twice"},
      {"not JSON", [](const fs::path& f) { write_account(f, "user=secret-in-file"); }, "it is not a JSON object"},
      {"no password", [](const fs::path& f) { write_account(f, R"({"user":"a"})"); },
       "\"user\" and \"password\" must be texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have left a folder or a link. remove_all deletes a link itself and not
    // its target, so elsewhere.json survives.
    fs::remove_all(account_);
    c.make(account_);
    const auto read = feedback::read_relay_account(account_);
    ASSERT_FALSE(read);
    // The empty reason marks the one case where the file is absent; a dangling link counts as
    // refused, not as missing.
    EXPECT_EQ(read.error().missing, *c.reason == '\0');
    auto r = feedback::send_mail({"bug", "x", "", ""}, relay());
    ASSERT_FALSE(r);
    if (*c.reason == '\0')
      EXPECT_EQ(r.error(), "feedback could not be sent: no relay account is configured");
    else
      EXPECT_EQ(r.error(), "feedback could not be sent: the relay account file " + account_.string() +
                               " is refused: " + c.reason);
    // This text is the content of the "not JSON" case, which a parser's message could easily
    // quote.
    EXPECT_EQ(r.error().find("secret-in-file"), std::string::npos);
    EXPECT_EQ(r.error().find(kPassword), std::string::npos);
  }
  // Every case ended before a connection was made.
  EXPECT_EQ(smtp.sessions(), 0);
}

// The time limit holds for the whole exchange: a relay that takes the message and then
// answers nothing (neither the message's end nor QUIT) ends the send at the limit, not a
// second response time-out later.
TEST(FeedbackDeadline, ARelayStallingAfterTheMessageEndsTheSendAtTheLimit) {
  // Starts its own relay because the fixture's has no mode.
  SmtpRelay smtp("stall-after-data");
  TempDir home;
  const fs::path account = home.path() / "feedback-relay.json";
  write_account(account, account_json());
  auto relay = smtp.relay(account);
  relay.timeout = std::chrono::seconds(3);  // the program's 120 s, shortened
  const auto started = std::chrono::steady_clock::now();
  auto sent = feedback::send_mail({"bug", "x", "", ""}, relay);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent);
  // The wording after the prefix is libcurl's text for an operation that timed out.
  EXPECT_TRUE(sent.error().starts_with("feedback could not be sent: Timeout was reached")) << sent.error();
  // Shows that the time-out came after the message was handed over, not during connecting or
  // login.
  EXPECT_EQ(smtp.stalled(), 1) << "the relay never saw the whole message";
  // The limit, plus room for a loaded machine; a second wait would add libcurl's own 120 s.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30)) << std::chrono::duration<double>(took).count() << " s";
}

TEST_F(Feedback, BrokenMailboxGivesTheParsersText) {
  auto r = relay();
  // A broken mailbox is a fault in the settings, not in the user's input, and its text comes
  // without the "feedback could not be sent" prefix.
  r.mailbox = "not an address";
  auto sent = feedback::send_mail({"bug", "x", "", ""}, r);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the address has no \"@\"");
}

TEST(FeedbackPayload, Reader) {
  struct Case {
    const char* text;
    std::optional<FeedbackPayload> payload;
    const char* error;
  };
  // Objects are read by key, with unknown keys ignored and repeated ones refused. Arrays are read
  // by position, in the order category, message, email, name. A case with an empty payload expects
  // the error text instead.
  const Case cases[] = {
      {R"({"category":"bug","name":"N","email":"e","message":"m","extra":1})", FeedbackPayload{"bug", "m", "e", "N"}, ""},
      {R"(["bug","m","e","N"])", FeedbackPayload{"bug", "m", "e", "N"}, ""},
      {R"({"category":"bug","name":"N","email":"e","message":"m","name":"X"})", {}, "duplicate field `name`"},
      {R"({"category":"bug","name":"N","email":"e"})", {}, "missing field `message`"},
      {R"({"category":"bug","name":5,"email":"e","message":"m"})", {}, "invalid type: integer `5`, expected a string"},
      {R"(["bug","m","e"])", {}, "invalid length 3, expected 4 strings"},
      {R"(["bug","m","e",null])", {}, "invalid type: null, expected a string"},
      {R"("text")", {}, "invalid type: string \"text\", expected struct FeedbackPayload"},
      {R"({"category":)", {}, "the payload is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = feedback::read_payload(c.text);
    if (c.payload) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->category, c.payload->category);
      EXPECT_EQ(r->message, c.payload->message);
      EXPECT_EQ(r->email, c.payload->email);
      EXPECT_EQ(r->name, c.payload->name);
    } else {
      // ASSERT, because error() may be read just when the result holds no value.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

}  // namespace
