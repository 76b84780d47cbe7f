/*
 * Hands out one spdlog logger per module name from a process-wide registry and keeps them all on
 * the same sinks. The registry holds the sinks and level a new logger starts with, so a change is
 * made both there and in the loggers that exist. Its mutex is not taken when a message is written,
 * so sinks and levels are to be settled before other threads log.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace logging {
namespace {

struct Registry {
  std::mutex mutex;
  // The transparent comparison lets get() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  spdlog::level::level_enum level = spdlog::level::debug;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers outlive static destruction
  return *r;
}

class EscapingStderrSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so lines from different loggers do not mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line;
    line.reserve(formatted.size() + 8);
    for (std::size_t i = 0; i < formatted.size(); ++i) {
      const auto c = static_cast<unsigned char>(formatted[i]);
      // Only the newline that ends the record passes. One inside the message becomes \x0A, so a
      // message cannot pass for two lines.
      const bool line_end = c == '\n' && i + 1 == formatted.size();
      if ((c < 0x20 && !line_end) || c == 0x7f) {
        // Four characters and the terminator.
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02X", c);
        line += esc;
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// spdlog's level names, and "warning" beside "warn"; "off" is not a level to log at.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  if (name == "warning") return spdlog::level::warn;
  const auto level = spdlog::level::from_str(std::string(name));
  if (level == spdlog::level::off) return std::nullopt;  // also what from_str gives for unknown names
  return level;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and creation share one lock, so two threads asking for a new module get the same
  // logger.
  if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(module), r.sinks.begin(), r.sinks.end());
  // A new spdlog logger starts at info, which would drop debug lines before they reach a sink.
  logger->set_level(r.level);
  r.loggers.emplace(std::string(module), logger);
  return logger;
}

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  for (auto& [name, logger] : r.loggers) logger->sinks().push_back(sink);
}

void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Left in this list, the sink would return with the next logger created.
  std::erase(r.sinks, sink);
  for (auto& [name, logger] : r.loggers) std::erase(logger->sinks(), sink);
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink(spdlog::level::level_enum level) {
  auto sink = std::make_shared<EscapingStderrSink>();
  // This filter comes after the logger's own level: a debug line passes the logger and stops at a
  // warn sink.
  sink->set_level(level);
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> attach_sink_from_environment() {
  const char* value = std::getenv(kLevelVariable);
  if (!value || !*value) return nullptr;
  const auto level = level_named(value);
  if (!level) {
    std::fprintf(stderr, "%s: unknown level (use trace, debug, info, warn, error or critical); nothing is logged\n",
                 kLevelVariable);
    return nullptr;
  }
  auto sink = stderr_sink(*level);
  // The loggers pass debug and above; trace asks for everything.
  if (*level == spdlog::level::trace) {
    auto& r = registry();
    // The lock ends with this block because attach_sink takes the same non-recursive mutex.
    std::lock_guard lock(r.mutex);
    r.level = spdlog::level::trace;
    for (auto& [name, logger] : r.loggers) logger->set_level(spdlog::level::trace);
  }
  attach_sink(sink);
  return sink;
}

}  // namespace logging
