#pragma once
// The two stream events: "ip:streams" with the whole list and "ip:duplicates" with the ids of
// streams that collide on one multicast address of one interface. Called from every discovery
// thread and the driver after the store changed; holds no lock of its own and works only on
// the list it is given, so two calls may interleave (each list is complete).

#include <cstddef>
#include <string>
#include <vector>

#include "commands/main_loop.hpp"
#include "streams/model.hpp"

namespace aoip::ip::discovery {

// Sends "ip:streams" with `list` in its order, then "ip:duplicates". Sending errors are not
// reported (the next change sends everything again). `events` may be null (nothing is sent).
void push_streams(app::EventSink* events, std::vector<model::StreamInfo> list);

// The ids "ip:duplicates" carries for `list`: groups by (destination, nic) over multicast
// destinations ("livewire-dst:" ids left out); a group whose records are not all one stream
// announced by several protocols lists all its ids.
std::vector<std::string> duplicate_ids(const std::vector<model::StreamInfo>& list);

// The protocol twins of one group as a union-find parent table over its positions.
class TwinSets {
 public:
  explicit TwinSets(std::size_t n);
  // The root of position i; points every visited position at the root on the way.
  std::size_t find(std::size_t i);
  // The root of j becomes the parent of the root of i.
  void join(std::size_t i, std::size_t j);

 private:
  std::vector<std::size_t> parent_;
};

// Joins the records of one group that are one stream announced twice: different protocols
// (never Dante) with equal source, port, channels and rate, or two Livewire records with one
// non-empty source.
TwinSets merge_protocol_twins(const std::vector<const model::StreamInfo*>& group);

}  // namespace aoip::ip::discovery
