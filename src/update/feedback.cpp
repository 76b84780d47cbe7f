/*
 * Turns a feedback form's JSON into a mail and hands it to an SMTP relay over TLS with libcurl.
 * send_mail runs the whole path: it checks the addresses, composes and formats the message in
 * memory, reads the relay account from its file and delivers. Header texts pass through the
 * encoding helpers on the way, so user input cannot add header lines. Delivery blocks the caller
 * until the transfer ends or the time limit cuts it off; the Deadline's watch thread and the
 * caller share that object's fields under one mutex.
 */
#include "update/feedback.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/json_util.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_name.hpp"
#include "base/unique_fd.hpp"
#include "commands/record_reader.hpp"
#include "settings/config.hpp"
#include "update/digest.hpp"
#include "update/machine_info.hpp"
#include "update/update.hpp"

#ifndef SORVANTA_FEEDBACK_RELAY_HOST
#error "SORVANTA_FEEDBACK_RELAY_HOST and SORVANTA_FEEDBACK_MAILBOX are set by src/CMakeLists.txt"
#endif

namespace feedback {
namespace {

auto log() { return logging::get("feedback"); }

// Upper bound for what read_relay_account loads into memory.
constexpr std::size_t kMaxAccountFile = 64 * 1024;
constexpr std::size_t kMaxLine = 998;  // octets per line, CRLF not counted (RFC 5322)

// ── addresses ──

bool is_atext(char c) {
  // Compared by hand, so the process locale has no say in what counts as a letter.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Refusing empty text and leading, trailing or doubled dots means that every part between dots has
// at least one character. is_domain relies on this when it looks at a label's front and back.
bool is_dot_atom(std::string_view s, bool (*allowed)(char)) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s)
    if (c != '.' && !allowed(c)) return false;
  return true;
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_domain(std::string_view s) {
  if (!is_dot_atom(s, is_domain_char)) return false;
  std::size_t start = 0;
  // The last label ends at s.size(), which moves start one past it and ends the loop. "a.bc" (size
  // 4) gives the labels at 0 and 2, then start is 5.
  while (start <= s.size()) {
    const auto end = std::min(s.find('.', start), s.size());
    const auto label = s.substr(start, end - start);
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    start = end + 1;
  }
  return true;
}

// ── header values ──

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // after the text: 45 bytes need 60 + 1. Its return value leaves the NUL out, so the resize drops
  // it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// RFC 2047 encoded words of at most 75 characters, split only between UTF-8 sequences and
// folded onto continuation lines.
std::string encoded_words(std::string_view utf8) {
  // Made valid first, so that stepping back over continuation bytes meets the start of a sequence
  // within three steps and a chunk cannot shrink to nothing, which would keep the loop from
  // advancing.
  const std::string text = text::utf8_lossy(utf8);
  // With the 10 characters before the Base64 and the 2 after it, a full word has 72, within the
  // limit of 75. 45 is also a multiple of 3, so full chunks need no padding.
  constexpr std::size_t kChunk = 45;  // 60 characters of Base64
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(i + kChunk, text.size());
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Readers drop white space between adjacent encoded words, so the fold does not show up in the
    // decoded text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + base64(std::string_view(text).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Header values never carry control characters: CR, LF and the other C0 controls and DEL
// become spaces, so no input can start a header line, and readers accept every value.
std::string without_controls(std::string_view s) {
  std::string out(s);
  // The cast matters: where char is signed, UTF-8 bytes are negative and would otherwise count as
  // controls.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

bool printable_ascii(std::string_view s) {
  // Bytes from 0x80 up fail on either kind of char: below 0x20 when it is signed, above 0x7e when
  // it is not.
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// A display name: atoms as they are, other printable ASCII quoted, anything else (controls,
// CR, LF, non-ASCII) as encoded words.
std::string phrase(std::string_view raw) {
  // A name that itself contains "=?" is sent encoded, since a reader might otherwise decode it as
  // an encoded word.
  const std::string cleaned = without_controls(raw);
  const std::string_view name = cleaned;
  // A long name goes as folded encoded words, so that no header line passes 998 octets.
  if (name.find("=?") == std::string_view::npos && printable_ascii(name) && name.size() <= 600) {
    // Spaces at the ends or in a row need quotes, because readers may collapse white space between
    // atoms. Help Desk goes as it is; Desk, Help becomes "Desk, Help" for its comma.
    bool atoms = !name.empty() && name.front() != ' ' && name.back() != ' ';
    for (char c : name) atoms = atoms && (c == ' ' || is_atext(c));
    if (atoms && name.find("  ") == std::string_view::npos) return std::string(name);
    std::string quoted = "\"";
    for (char c : name) {
      // An unescaped quote would end the quoted string early, and the rest of the name would be
      // read as address syntax.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }
  return encoded_words(name);
}

std::string mailbox_text(const Mailbox& m) {
  if (m.name.empty()) return "<" + m.address + ">";
  return phrase(m.name) + " <" + m.address + ">";
}

std::string unstructured(std::string_view header, std::string_view raw) {
  // The name of the header counts towards the line, with 2 for the colon and space: "Subject"
  // leaves 998 - 9 = 989 characters for a plain value. Anything longer is folded as encoded words.
  const std::string cleaned = without_controls(raw);
  const std::string_view value = cleaned;
  if (value.find("=?") == std::string_view::npos && printable_ascii(value) &&
      header.size() + 2 + value.size() <= kMaxLine)
    return std::string(value);
  return encoded_words(value);
}

std::string rfc5322_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // UTC, to match the fixed +0000 below; the _r form fills the local tm and not a buffer shared
  // between threads.
  gmtime_r(&t, &tm);
  // By hand: strftime's names follow the process locale, which GTK sets from the user's.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ── body ──

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string_view> body_lines(std::string_view body) {
  // The views point into the caller's body, which must outlive them. An empty body gives one empty
  // line; "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A CR at the very end of the body, with no LF after it, stays in the line; seven_bit then
    // refuses it and it is sent as =0D.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  // A body that ends with a line break has no line after it.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// Decides the encoding for the whole body: one overlong line, non-ASCII byte, NUL or stray CR
// turns all of it to quoted-printable.
bool seven_bit(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    if (line.size() > kMaxLine) return false;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || u == 0 || c == '\r') return false;
    }
  }
  return true;
}

// Quoted-printable (RFC 2045): lines of at most 76 characters with soft breaks.
void append_quoted_printable(std::string& out, std::string_view line) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto u = static_cast<unsigned char>(line[i]);
    // A space or tab at the end of a line is encoded, since mail systems may strip trailing white
    // space.
    const bool last = i + 1 == line.size();
    std::string piece;
    if ((u >= 33 && u <= 126 && u != '=') || ((u == ' ' || u == '\t') && !last))
      piece.assign(1, static_cast<char>(u));
    else
      piece = {'=', hex[u >> 4], hex[u & 0x0f]};
    // 75 leaves a column for the soft break's "=". The piece is placed whole, so an escape is not
    // split: at width 73 a three-character escape would reach 76 and moves to the next line.
    if (width + piece.size() > 75) {
      out += "=\r\n";
      width = 0;
    }
    out += piece;
    width += piece.size();
  }
  out += "\r\n";
}

// ── the relay ──

struct Upload {
  // A view only: the formatted message has to stay alive until the transfer is over.
  std::string_view data;
  std::size_t at = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& up = *static_cast<Upload*>(user);
  // At the end of the message this is 0, which tells libcurl that the upload is complete.
  const std::size_t n = std::min(size * count, up.data.size() - up.at);
  std::memcpy(buffer, up.data.data() + up.at, n);
  up.at += n;
  return n;
}

void curl_init_once() {
  // libcurl's global set-up must precede the first easy handle and is not thread-safe in every
  // build; call_once makes concurrent senders wait until one has done it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The client's texts carry no account data, but a server may echo what it was sent.
std::string without_account(std::string text, const RelayAccount& account) {
  // The password goes first: if the user name is part of it, masking the name first would break
  // the password up and leave the remainder readable.
  for (const std::string* secret : {&account.password, &account.user}) {
    // An empty text is found at every position, so the replacement loop would not end.
    if (secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
      text.replace(at, secret->size(), "***");
  }
  return text;
}

// One deadline for the whole exchange. libcurl's own time limit ends the transfer, but a
// relay that goes silent after the message's end leaves the connection in libcurl's cache,
// and the clean-up then sends QUIT and waits its full response time-out (120 s) once more.
// The watch opens and closes the exchange's sockets itself (through libcurl's socket
// callbacks) and, at the deadline, shuts down those still open, which ends every wait at
// once. Lives longer than the easy handle, whose clean-up may still close a socket.
class Deadline {
 public:
  // The thread starts in the constructor's body, after the mutex, condition variable and list it
  // uses have been built.
  explicit Deadline(std::chrono::milliseconds limit) : at_(std::chrono::steady_clock::now() + limit) {
    watch_ = std::thread([this] {
      thread_name::set("mail-deadline");
      run();
    });
  }
  ~Deadline() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the watch's test
      // of done_ and its wait. Without that the join could last until the deadline.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Lets deliver tell a connection cut by the watch from one that failed by itself.
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  void attach(CURL* h) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Deadline::open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Deadline::close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  }

 private:
  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto& d = *static_cast<Deadline*>(self);
    std::lock_guard lock(d.mutex_);
    // The watch walks the list once. A socket opened after that, say for the relay's next address,
    // would not be shut down, so none is given out.
    if (d.expired_) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) d.open_.push_back(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }
  static int close_socket(void* self, curl_socket_t fd) {
    auto& d = *static_cast<Deadline*>(self);
    std::lock_guard lock(d.mutex_);  // no shutdown() can reach a number the system reuses
    std::erase(d.open_, fd);
    return ::close(fd);
  }
  void run() {
    std::unique_lock lock(mutex_);
    // Returns true once done_ is set, even if that happened before the wait began. False means the
    // deadline has passed; the mutex is then held again while the list is walked.
    if (cv_.wait_until(lock, at_, [this] { return done_; })) return;
    expired_ = true;
    // Shut down but not closed: the descriptors still belong to libcurl, which gives them back
    // through close_socket.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  std::chrono::steady_clock::time_point at_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Sockets open at this moment, guarded by mutex_: open_socket adds them, close_socket removes
  // them.
  std::vector<int> open_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watch_;
};

// Owns the handle and the recipient list. libcurl keeps just a pointer to the list and does not
// free it, so it must last through the transfer.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* rcpt = nullptr;
  ~Easy() {
    curl_slist_free_all(rcpt);
    if (h) curl_easy_cleanup(h);
  }
};

std::expected<void, std::string> deliver(const Relay& relay, const RelayAccount& account, const std::string& mailbox,
                                         std::string_view message) {
  curl_init_once();
  // Must stay above easy. Locals are destroyed in reverse order, so the handle's clean-up, which
  // may wait on the relay and calls close_socket, still finds the watch alive.
  Deadline deadline(relay.timeout);
  Easy easy;
  if (!easy.h) return std::unexpected(std::string("the SMTP client could not be created"));
  easy.rcpt = curl_slist_append(nullptr, ("<" + mailbox + ">").c_str());
  if (!easy.rcpt) return std::unexpected(std::string("the SMTP client could not be set up: out of memory"));
  const std::string url = fmt::format("smtps://{}:{}", relay.host, relay.port);
  // The same mailbox is envelope sender and recipient, so a bounce comes back to it too.
  const std::string from = "<" + mailbox + ">";
  Upload upload{message};
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Restricts the handle to SMTP with TLS from the first byte, as the account password travels
  // over it.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtps");
  curl_easy_setopt(h, CURLOPT_USERNAME, account.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, account.password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, easy.rcpt);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // The relay's certificate must chain to an accepted authority and, by the next option, match the
  // host name; otherwise the transfer fails before the login.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (relay.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, relay.ca_file->c_str());
  // libcurl reads 0 as no limit, so a time-out of 0 or less becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(relay.timeout.count(), 1)));
  // Keeps libcurl from using signals for its time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  deadline.attach(h);
  const CURLcode rc = curl_easy_perform(h);
  // The buffer is declared after easy and so is gone before the handle's clean-up, which must not
  // write to it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // A wait the watch ended reads as what it is: the time limit.
    std::string text = curl_easy_strerror(deadline.expired() ? CURLE_OPERATION_TIMEDOUT : rc);
    if (deadline.expired())
      text += fmt::format(": the relay did not finish within {} ms", relay.timeout.count());
    else if (error[0])
      text += std::string(": ") + error;
    return std::unexpected(fmt::format("feedback could not be sent: {}", without_account(std::move(text), account)));
  }
  return {};
}

std::string random_seed() {
  // Four 32-bit values as 32 hex digits, so that equal feedback sent within one second still gets
  // different message ids.
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

}  // namespace

// ── payload ──

std::expected<FeedbackPayload, std::string> payload_from_json(const nlohmann::json& value) {
  // An object's members are read in this order; the array form holds them in the record's
  // order: category, message, email, name.
  constexpr auto required = commands::Presence::required;
  static constexpr commands::Field<FeedbackPayload> kFields[] = {
      {"category", &FeedbackPayload::category, required, 0},
      {"name", &FeedbackPayload::name, required, 3},
      {"email", &FeedbackPayload::email, required, 2},
      {"message", &FeedbackPayload::message, required, 1},
  };
  return commands::read_record(value, {"struct FeedbackPayload", commands::ArrayForm::accepted, "4 strings"}, kFields);
}

std::expected<FeedbackPayload, std::string> read_payload(std::string_view text) {
  // Looked for in the raw text, because a parsed object holds one value per key and no longer
  // shows the repeat.
  if (auto repeated = json_util::find_repeated_key(text)) {
    // Keeps the part after the last slash. Without a slash rfind gives npos, npos + 1 wraps to 0,
    // and the whole text is taken.
    const auto slash = repeated->rfind('/');
    return std::unexpected(fmt::format("duplicate field `{}`", repeated->substr(slash + 1)));
  }
  auto value = json_util::parse(text);
  if (!value) return std::unexpected(std::string("the payload is not valid JSON"));
  return payload_from_json(*value);
}

// An accepted address contains no space, control character or angle bracket, which is why
// mailbox_text and deliver can put it between "<" and ">" unchanged. Quoted local parts and
// non-ASCII addresses are refused.
std::expected<std::string, std::string> parse_address(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the address is empty"));
  if (text.size() > 254) return std::unexpected(std::string("the address is longer than 254 characters"));
  // The first "@" splits the text; a second one lands in the domain and is refused there.
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("the address has no \"@\""));
  const auto local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.size() > 64 || !is_dot_atom(local, is_atext))
    return std::unexpected(std::string("the part before \"@\" is not a valid local part"));
  if (!is_domain(domain)) return std::unexpected(std::string("the part after \"@\" is not a valid domain"));
  return std::string(text);
}

// ── message ──

std::string format_message(const Message& m, std::chrono::system_clock::time_point date, std::string_view id_seed) {
  const auto at = m.from.address.rfind('@');
  const std::string domain = at == std::string::npos ? "localhost" : m.from.address.substr(at + 1);
  // The first 32 of the 64 hex digits, 128 bits, are enough to keep ids apart.
  const std::string id = update::sha256_hex(std::string(id_seed) + m.subject + rfc5322_date(date)).substr(0, 32);
  const auto lines = body_lines(m.body);
  const bool plain = seven_bit(lines);

  std::string out;
  out += "Date: " + rfc5322_date(date) + "\r\n";
  out += "From: " + mailbox_text(m.from) + "\r\n";
  out += "To: " + mailbox_text(m.to) + "\r\n";
  if (m.reply_to) out += "Reply-To: " + mailbox_text(*m.reply_to) + "\r\n";
  out += "Subject: " + unstructured("Subject", m.subject) + "\r\n";
  out += "Message-ID: <" + id + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "quoted-printable") + "\r\n";
  // The empty line ends the header; what follows is body.
  out += "\r\n";
  for (auto line : lines) {
    if (plain) {
      out += line;
      out += "\r\n";
    } else {
      append_quoted_printable(out, line);
    }
  }
  return out;
}

// The user's address does not become the From: it appears as Reply-To and in the body. Name and
// email enter the body as typed, and the LF breaks written here become CRLF in format_message.
Message compose(const FeedbackPayload& p, const Mailbox& mailbox, std::optional<Mailbox> reply_to,
                std::string_view serial) {
  Message m;
  m.from = mailbox;
  m.to = mailbox;
  m.reply_to = std::move(reply_to);
  m.subject = "Sorvanta Player: Feedback [" + p.category + "]";
  m.body = fmt::format("Category: {}\nFrom: {} <{}>\nVersion: {}\nSerial: {}\n\n{}", p.category, p.name, p.email,
                       update::kProgramVersion, serial, p.message);
  return m;
}

// ── the account ──

std::filesystem::path relay_account_path() { return config::settings_path().parent_path() / "feedback-relay.json"; }

std::expected<RelayAccount, AccountRefusal> read_relay_account(const std::filesystem::path& file) {
  // Logs every refusal along with its reason. A file that does not exist skips this, as it just
  // means that no account was set up.
  auto refuse = [&](std::string why) -> std::expected<RelayAccount, AccountRefusal> {
    log()->warn("relay account file {} refused: {}", file.string(), why);
    return std::unexpected(AccountRefusal{false, std::move(why)});
  };
  // No symbolic link is followed, and the checks are made on the file that was opened.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return std::unexpected(AccountRefusal{true, {}});
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link.
    if (err == ELOOP) return refuse("it is a symbolic link");
    return refuse(std::system_category().message(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(std::system_category().message(errno));
  // O_NONBLOCK lets the open return even for a FIFO without a writer, so such a file is refused
  // here and does not hang the job.
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("it is not owned by this user");
  // Tests the six group and other bits: 0640 & 077 is 040 and refused, 0600 and 0400 give 0 and
  // pass.
  if ((st.st_mode & 077) != 0) return refuse("group or others may read or write it (it must have mode 0600)");
  if (st.st_size > static_cast<off_t>(kMaxAccountFile)) return refuse("it is larger than 64 KiB");
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // read may return less than asked for, so it is repeated until the size seen by fstat is
  // reached. If the file has shrunk meanwhile, the loop stops early and the resize cuts the unread
  // tail.
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  if (json_util::find_repeated_key(data)) return refuse("a key is given twice");
  auto j = json_util::parse(data);
  if (!j || !j->is_object()) return refuse("it is not a JSON object");
  auto user = j->find("user"), password = j->find("password");
  if (user == j->end() || !user->is_string() || user->get<std::string>().empty() || password == j->end() ||
      !password->is_string())
    return refuse("\"user\" and \"password\" must be texts");
  return RelayAccount{user->get<std::string>(), password->get<std::string>()};
}

std::string account_refusal_text(const std::filesystem::path& file, const AccountRefusal& refusal) {
  if (refusal.missing) return "feedback could not be sent: no relay account is configured";
  return fmt::format("feedback could not be sent: the relay account file {} is refused: {}", file.string(),
                     refusal.reason);
}

Relay configured_relay() {
  // Fields not set here keep the defaults of Relay.
  Relay r;
  r.host = SORVANTA_FEEDBACK_RELAY_HOST;
  r.mailbox = SORVANTA_FEEDBACK_MAILBOX;
  r.account_file = relay_account_path();
  return r;
}

// ── the job ──

std::expected<void, std::string> send_mail(const FeedbackPayload& payload, const Relay& relay) {
  auto mailbox = parse_address(relay.mailbox);
  if (!mailbox) return std::unexpected(mailbox.error());
  const Mailbox own{"Sorvanta Player", *mailbox};

  std::optional<Mailbox> reply_to;
  // An email of nothing but white space counts as not given: the mail then goes out without a
  // Reply-To.
  const std::string email(text::trim(payload.email));
  if (!email.empty()) {
    if (!parse_address(email)) return std::unexpected(std::string("Invalid email address"));
    reply_to = Mailbox{std::string(text::trim(payload.name)), email};
  }

  const Message message = compose(payload, own, std::move(reply_to), machine_info::HARDWARE_SERIAL.get());
  const std::string formatted = format_message(message, std::chrono::system_clock::now(), random_seed());

  // Read anew for each mail, so a corrected file works without a restart.
  auto account = read_relay_account(relay.account_file);
  if (!account) return std::unexpected(account_refusal_text(relay.account_file, account.error()));
  auto sent = deliver(relay, *account, own.address, formatted);
  if (!sent) {
    // deliver has already masked the account in this text, so it can be logged and returned as it
    // is.
    log()->warn("{}", sent.error());
    return sent;
  }
  log()->info("feedback mail sent");
  return {};
}

}  // namespace feedback
