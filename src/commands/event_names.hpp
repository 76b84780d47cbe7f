#pragma once
// The names of the events from the back end to the page, as contract/events.json lists them.
// Every sender names its event through these constants.

#include <array>
#include <string_view>

namespace events {

inline constexpr std::string_view kPlayerStatus = "player:status";
inline constexpr std::string_view kLevels = "levelmeter:levels";
inline constexpr std::string_view kLevelsReset = "levelmeter:reset";
inline constexpr std::string_view kQueue = "player:queue";
inline constexpr std::string_view kFailed = "player:failed";
inline constexpr std::string_view kOpenFile = "player://open-file";
inline constexpr std::string_view kLoad = "player://load";
inline constexpr std::string_view kFullscreen = "app:fullscreen";
inline constexpr std::string_view kStreams = "ip:streams";
inline constexpr std::string_view kDuplicates = "ip:duplicates";

inline constexpr std::array kAll = {kPlayerStatus, kLevels,     kLevelsReset, kQueue,   kFailed,
                                    kOpenFile,     kLoad,       kFullscreen,  kStreams, kDuplicates};

}  // namespace events
