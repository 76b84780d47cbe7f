/*
 * Turns a stream list into two events and keeps bursts of them from piling up at the main loop.
 * push_streams() sends the list, then the colliding ids, which duplicate_ids() finds by grouping
 * records on destination and interface and folding announcements of one stream together with
 * TwinSets. When the sink is a LatestStreamEvents, emit() only overwrites a slot for these events;
 * its thread hands the contents on and then waits for a job posted to the main loop to report
 * back.
 */
#include "streams/ip/events.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/thread_name.hpp"
#include "commands/event_names.hpp"
#include "net/address.hpp"

namespace aoip::ip::discovery {

using model::Protocol;
using model::StreamInfo;

namespace {

bool is_multicast_text(const std::string& text) {
  const auto a = ::net::parse_ipv4(text);
  return a && ::net::is_multicast(*a);
}

}  // namespace

TwinSets::TwinSets(std::size_t n) : parent_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

// The first loop finds the root, the second shortens the path. With parents 0 to 1 to 2, find(0)
// returns 2 and leaves 0 pointing straight at 2.
std::size_t TwinSets::find(std::size_t i) {
  std::size_t root = i;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[i] != root) i = std::exchange(parent_[i], root);
  return root;
}

// Linking roots rather than positions carries whole sets along: after join(0, 1) and join(0, 2),
// all three positions have root 2.
void TwinSets::join(std::size_t i, std::size_t j) {
  const std::size_t ri = find(i), rj = find(j);
  if (ri != rj) parent_[ri] = rj;
}

TwinSets merge_protocol_twins(const std::vector<const StreamInfo*>& group) {
  TwinSets sets(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    const StreamInfo& a = *group[i];
    if (a.protocol == Protocol::dante) continue;  // a Dante record is never anyone's twin
    // Joins are transitive, so two records of the same protocol can share a set through a third of
    // another protocol that matches both.
    for (std::size_t j = i + 1; j < group.size(); ++j) {
      const StreamInfo& b = *group[j];
      const bool twins = b.protocol != Protocol::dante && a.protocol != b.protocol && a.source == b.source &&
                         a.port == b.port && a.channels == b.channels && a.sample_rate == b.sample_rate;
      // Two Livewire records with one source are joined even when port, channels or rate differ.
      // If both sources are empty, nothing ties them together and they stay apart.
      const bool joined = a.protocol == Protocol::livewire && b.protocol == Protocol::livewire && a.source == b.source
                              ? !a.source.empty()
                              : twins;
      if (joined) sets.join(i, j);
    }
  }
  return sets;
}

std::vector<std::string> duplicate_ids(const std::vector<StreamInfo>& list) {
  // Keyed by (destination, nic); a group's records keep list order. Groups come out in key
  // order, which carries no meaning for the page.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<const StreamInfo*>> groups;
  for (const auto& s : list) {
    if (s.id.starts_with("livewire-dst:") || !is_multicast_text(s.destination)) continue;
    // The key's views point into the caller's list, which must stay unchanged while groups is in
    // use. With the interface in the key, one address seen on two interfaces is no collision.
    groups[{s.destination, s.nic}].push_back(&s);
  }
  std::vector<std::string> out;
  for (auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    TwinSets sets = merge_protocol_twins(group);
    // Roots in order of first appearance, members in group order.
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> roots;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::size_t r = sets.find(i);
      auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& e) { return e.first == r; });
      if (it == roots.end()) roots.push_back({r, {i}});
      else it->second.push_back(i);
    }
    // One root means one stream. With two twins and one unrelated record there are two roots, and
    // all three ids are listed, the twins' included.
    if (roots.size() < 2) continue;
    for (const auto& [root, members] : roots)
      for (std::size_t i : members) out.push_back(group[i]->id);
  }
  return out;
}

// The thread is the last member, so the slot and the spacing exist before run() uses them.
LatestStreamEvents::LatestStreamEvents(app::EventSink& out, app::MainLoop& loop, std::chrono::milliseconds spacing)
    : out_(out), loop_(loop), spacing_(spacing), thread_([this] { run(); }) {}

LatestStreamEvents::~LatestStreamEvents() {
  {
    std::lock_guard lock(slot_->mutex);
    // Set under the mutex, so the change cannot fall between the thread's check of its condition
    // and its going to sleep, which would lose the wake-up.
    slot_->stopping = true;
  }
  slot_->wake.notify_all();
  thread_.join();
}

void LatestStreamEvents::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  const bool streams = name == events::kStreams;
  if (!streams && name != events::kDuplicates) return out_.emit(name, payload);
  {
    std::lock_guard lock(slot_->mutex);
    (streams ? slot_->streams : slot_->duplicates) = payload;
  }
  slot_->wake.notify_all();
}

void LatestStreamEvents::run() {
  thread_name::set("ip-events");
  using clock = std::chrono::steady_clock;
  // Dated back by one spacing, so the first list does not wait.
  auto last = clock::now() - spacing_;
  std::unique_lock lock(slot_->mutex);
  for (;;) {
    slot_->wake.wait(lock, [&] {
      return slot_->stopping || ((slot_->streams || slot_->duplicates) && !slot_->in_flight);
    });
    if (slot_->stopping) return;
    // The lock is released during this wait, so newer lists still replace the stored one. After a
    // hand-over at 0 ms, lists arriving at 40 and 90 ms result in only the second being sent, at
    // 250 ms at the earliest.
    if (slot_->wake.wait_until(lock, last + spacing_, [&] { return slot_->stopping; })) return;
    auto list = std::exchange(slot_->streams, std::nullopt);
    auto ids = std::exchange(slot_->duplicates, std::nullopt);
    // Set before the job is posted; set afterwards, it could overwrite the job's false and block
    // every later hand-over.
    slot_->in_flight = true;
    // Sending without the lock lets other threads store newer lists meanwhile.
    lock.unlock();
    if (list) out_.emit(events::kStreams, *list);
    if (ids) out_.emit(events::kDuplicates, *ids);
    list.reset();
    ids.reset();
    last = clock::now();
    // The loop runs its jobs in order: once this one ran, the lists handed over before it have
    // left the main thread's queue. A loop that has ended takes nothing more and waits for
    // nothing.
    const bool posted = loop_.post([slot = slot_] {
      {
        // The job shares ownership of the slot and does not touch the sink, so it may run after
        // the sink is destroyed.
        std::lock_guard done(slot->mutex);
        slot->in_flight = false;
      }
      slot->wake.notify_all();
    });
    lock.lock();
    // No job will clear the flag in this case, so it is cleared here to keep the thread from
    // waiting forever.
    if (!posted) slot_->in_flight = false;
  }
}

void push_streams(app::EventSink* events, std::vector<StreamInfo> list) {
  if (!events) return;
  events->emit(events::kStreams, model::to_json(list));
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (auto& id : duplicate_ids(list)) ids.push_back(std::move(id));
  // Sent even when the array is empty, which tells the receiver that no collision is left.
  events->emit(events::kDuplicates, ids);
}

}  // namespace aoip::ip::discovery
