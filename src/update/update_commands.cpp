/*
 * Each command passes its arguments to the update, feedback or machine code and folds the outcome
 * into a Reply, a value through ok or an error text through fail. check_feedback_payload uses the
 * same parser as send_feedback, so both accept the same payloads.
 */
#include "update/update_commands.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "update/feedback.hpp"
#include "update/machine_info.hpp"
#include "update/update.hpp"

namespace update {

commands::Reply check_update(commands::Call&) {
  auto result = check_for_update(manifest_address(), kProgramVersion);
  if (!result) return commands::fail(result.error());
  return commands::ok(to_json(*result));
}

commands::Reply run_update(commands::Call& call) {
  const auto url = commands::arg<std::string>(call, "url");
  const auto sha256 = commands::arg<std::string>(call, "sha256");
  // The folder comes from the build setting and not from the page, so a url outside it is refused
  // before any download.
  return commands::from_expected(run_update_process(url, sha256, folder_address()));
}

commands::Reply probe_url(commands::Call& call) {
  const auto url = commands::arg<std::string>(call, "url");
  try {
    return commands::ok(runtime::run_blocking([url] { return probe(url); }));
  } catch (const std::exception&) {
    // An exception while probing counts as no answer.
    return commands::ok(false);
  }
}

commands::Reply send_feedback(commands::Call& call) {
  auto payload = feedback::payload_from_json(call.args.at("payload"));
  if (!payload) return commands::fail(payload.error());  // the table's check refused it already
  try {
    // The job owns the payload from here on; payload is moved from and must not be read again.
    return commands::from_expected(
        runtime::run_blocking([p = std::move(*payload)] { return feedback::send_mail(p, feedback::configured_relay()); }));
  } catch (const std::exception& e) {
    return commands::fail(fmt::format("send_feedback failed: {}", e.what()));
  }
}

commands::Reply machine_serial(commands::Call&) { return commands::ok(machine_info::HARDWARE_SERIAL.get()); }

std::optional<std::string> check_feedback_payload(const nlohmann::json& value) {
  auto payload = feedback::payload_from_json(value);
  // Nothing means accepted; a text is the reason for refusal.
  if (payload) return std::nullopt;
  return payload.error();
}

}  // namespace update
