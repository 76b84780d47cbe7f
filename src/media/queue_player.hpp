#pragma once
// The seam between the play queue and the media player: what the queue asks of the player.
// The player (player/) implements it and includes only this header of the queue.

#include <expected>
#include <string>
#include <string_view>

namespace queue {

// What the queue needs of the media player; vlc::VlcPlayer implements it. The queue holds
// the player lock (the mutex given to PlayQueue) around every call, and the player never
// takes that lock itself. Calls may block while LibVLC stops the previous media.
class Player {
 public:
  virtual ~Player() = default;
  // Stops what plays and opens the location (path, address or udp:// address) unchanged,
  // starting it when autoplay is set. The error text when it cannot be opened.
  virtual std::expected<void, std::string> load_file(std::string_view location, bool autoplay) = 0;
  // Applies the aspect ratio to the current media (if any) and keeps it for later loads.
  virtual void set_aspect_ratio(std::string_view aspect) = 0;
  // Reloads a stopped file or restarts an ended one; true when it did.
  virtual bool restart_if_finished() = 0;
  // When a media is loaded: sets its time to 0 ms and empties the output engine's ring.
  virtual void rewind_to_start() = 0;
};

}  // namespace queue
