#pragma once
// The page's commands of the update and feedback room. machine_serial runs on the main
// thread; check_update, run_update, probe_url and send_feedback run on the worker pool (the
// main thread never waits on the network), probe_url and send_feedback moving their network
// work to the blocking pool.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"

namespace update {

commands::Reply check_update(commands::Call& call);   // UpdateCheckResult or the error text
commands::Reply run_update(commands::Call& call);     // {url, sha256}: null or the error text
commands::Reply probe_url(commands::Call& call);      // {url} (http:// or https://): true or false, never an error
commands::Reply send_feedback(commands::Call& call);  // {payload}: null or the error text
commands::Reply machine_serial(commands::Call& call); // the installation serial

// The command table's check of the FeedbackPayload argument.
std::optional<std::string> check_feedback_payload(const nlohmann::json& value);

}  // namespace update
