#pragma once
// The logging facade: one spdlog logger per module, named after the module.
// By default the program attaches no sink, so nothing is written anywhere. The environment
// variable SORVANTA_LOG names a level (trace, debug, info, warn, error, critical) and
// attaches one standard-error sink at that level; tests attach their own (attach_sink) where
// a log line is the behaviour under test.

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

inline constexpr const char* kLevelVariable = "SORVANTA_LOG";

// A sink that writes each line to standard error with control characters escaped ("\x1B"),
// so that a name from a file or the network cannot drive the terminal. Lines below `level`
// are dropped.
std::shared_ptr<spdlog::sinks::sink> stderr_sink(spdlog::level::level_enum level);

// Reads SORVANTA_LOG once, at start before other threads log: unset or empty attaches
// nothing; a level name attaches stderr_sink at that level; anything else attaches nothing
// and says so in one line on standard error. Answers the sink attached, if any.
std::shared_ptr<spdlog::sinks::sink> attach_sink_from_environment();

}  // namespace logging
