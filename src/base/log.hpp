#pragma once
// The logging facade: one spdlog logger per module, named after the module.
// The program attaches no sink, so nothing is written anywhere; tests attach one
// (attach_sink) where a log line is the behaviour under test.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace logging {

// The logger of a module ("config", "player_prefs", "osc" ...). Created on first use with
// every sink attached so far; the same object is returned on every later call. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// Adds a sink to every logger, existing and future. Meant for tests, before the threads
// that log are started.
void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace logging
