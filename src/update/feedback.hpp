#pragma once
// The feedback mail: the Feedback drawer's form as one plain-text UTF-8 message from the
// maker's feedback mailbox to itself, with the user's address as Reply-To, sent through the
// maker's relay over SMTP with implicit TLS and an account login.
//
// The relay host and the mailbox are build settings. The relay account (user name and
// password) is read at send time from feedback-relay.json beside the settings file, which
// must be a regular file of this user that nobody else may read or write. The account never
// appears in a log line, a reply, an error text, the settings file or an address.
//
// The message is our own RFC 5322 text: header values are written so that no input (CR or
// LF in a name, an address or the category) can start another header line.
//
// Threads: send_mail blocks for the whole SMTP exchange; calls share no state apart from
// machine_info::HARDWARE_SERIAL.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace feedback {

struct FeedbackPayload {
  std::string category;
  std::string message;
  std::string email;
  std::string name;
};

// An object with the string keys "category", "name", "email", "message" (others ignored), or
// an array of exactly four strings in the order category, message, email, name.
std::expected<FeedbackPayload, std::string> payload_from_json(const nlohmann::json& value);
// The same from JSON text; a key given twice is an error, as is anything parse() refuses.
std::expected<FeedbackPayload, std::string> read_payload(std::string_view text);

// An addr-spec of dot-atoms ("local@domain", ASCII, at most 254 characters); the error says
// what is wrong with it.
std::expected<std::string, std::string> parse_address(std::string_view text);

struct Mailbox {
  std::string name;  // display name, may be empty
  std::string address;
};

struct Message {
  Mailbox from, to;
  std::optional<Mailbox> reply_to;
  std::string subject;
  std::string body;  // lines separated by LF
};

// The message's text with CRLF line ends, ready for the SMTP upload. `date` is the Date
// header's time; `id_seed` makes the Message-ID unique.
std::string format_message(const Message& message, std::chrono::system_clock::time_point date,
                           std::string_view id_seed);

struct RelayAccount {
  std::string user;
  std::string password;
};

// The file beside the settings file that holds the relay account.
std::filesystem::path relay_account_path();
// Why there is no account: no file at all, or the file is there but refused, with the reason
// in words (never anything of the file's content).
struct AccountRefusal {
  bool missing = false;
  std::string reason;
};
// {"user": "...", "password": "..."}; refused when the file is a symbolic link or not a
// regular file of this user, readable or writable by group or others, not JSON, or holds a
// repeated key.
std::expected<RelayAccount, AccountRefusal> read_relay_account(const std::filesystem::path& file);
// The reply for a send without an account: "no relay account is configured" when the file is
// missing, else the file's name and the reason it was refused.
std::string account_refusal_text(const std::filesystem::path& file, const AccountRefusal& refusal);

struct Relay {
  std::string host;     // build setting
  int port = 465;
  std::string mailbox;  // build setting: sender and recipient
  std::filesystem::path account_file;
  std::optional<std::filesystem::path> ca_file;  // trust only this CA (tests)
  // The whole SMTP exchange, from the connection to the end of QUIT: one deadline.
  std::chrono::milliseconds timeout{120000};
};
// The relay as built, with the account file beside the settings file.
Relay configured_relay();

// The subject and body of a payload (the serial is read from machine_info::HARDWARE_SERIAL
// by the caller and passed in).
Message compose(const FeedbackPayload& payload, const Mailbox& mailbox, std::optional<Mailbox> reply_to,
                std::string_view serial);

// The whole mail job: checks the addresses, composes, connects and sends. Empty on success,
// else the reply text.
std::expected<void, std::string> send_mail(const FeedbackPayload& payload, const Relay& relay);

}  // namespace feedback
