/*
 * Turns facts read from pseudo-files below a root folder into one short serial. The readers give
 * an empty string where a fact cannot be had, so hashing goes ahead with whatever was found.
 * Serial runs that path once, on the first get(), and later callers share the stored string.
 * prewarm only moves that first call to a background thread; get() works the same without it.
 */
#include "update/machine_info.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "update/digest.hpp"

namespace machine_info {
namespace {

namespace fs = std::filesystem;

// The inputs are small pseudo-files; anything longer than this is not what we expect.
constexpr std::size_t kMaxFile = 4 * 1024 * 1024;

// Reads by count and not by file size, since pseudo-files report no useful size. A file longer
// than the limit is cut there, not refused; an empty one gives an empty string, not nullopt.
std::optional<std::string> read_bounded(const fs::path& p, std::size_t limit = kMaxFile) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::string clean(std::string_view bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

std::string cpu_brand(const fs::path& root) {
  auto data = read_bounded(root / "proc/cpuinfo");
  if (!data) return {};
  std::string_view rest = *data;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The file pads the key with a tab, so "model name\t: X" matches only after the trim. The
    // first match ends the search, even if its value is empty.
    if (text::trim(line.substr(0, colon)) == "model name") return clean(line.substr(colon + 1));
  }
  return {};
}

std::string machine_id(const fs::path& root) {
  for (const char* name : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    if (auto data = read_bounded(root / name, 4096)) {
      // A blank file counts as absent, so the next path is tried.
      std::string id = clean(*data);
      if (!id.empty()) return id;
    }
  }
  return {};
}

std::string upper_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Interface {
  long index = 0;
  std::string name;
  std::string address;
};

// Physical: backed by a device (virtual ones such as lo, bridges, veth and tun have no
// "device" link). Ethernet: ARP hardware type 1 without a wireless side.
std::string first_ethernet_address(const fs::path& root) {
  const fs::path net = root / "sys/class/net";
  std::error_code ec;
  // Directory order is unspecified, so candidates are collected first and chosen by index
  // afterwards; otherwise the serial could differ between runs.
  std::vector<Interface> found;
  fs::directory_iterator it(net, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    // Kept apart from ec, so that a failed check on one interface does not end the loop.
    std::error_code e;
    if (!fs::exists(dir / "device", e)) continue;
    if (fs::exists(dir / "wireless", e) || fs::exists(dir / "phy80211", e)) continue;
    auto type = read_bounded(dir / "type", 64);
    if (!type || text::trim(*type) != "1") continue;
    auto address = read_bounded(dir / "address", 256);
    if (!address) continue;
    Interface iface;
    iface.name = dir.filename().string();
    iface.address = upper_ascii(clean(*address));
    // An all-zero address is no hardware address and would not tell one computer from another.
    if (iface.address.empty() || iface.address == "00:00:00:00:00:00") continue;
    if (auto index = read_bounded(dir / "ifindex", 64)) {
      try {
        iface.index = std::stol(std::string(text::trim(*index)));
      } catch (const std::exception&) {
        iface.index = 0;
      }
    }
    found.push_back(std::move(iface));
  }
  if (found.empty()) return {};
  // The lowest interface index is the one the kernel named first; the name breaks ties.
  const auto first = std::min_element(found.begin(), found.end(), [](const Interface& a, const Interface& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  return first->address;
}

}  // namespace

MachineFacts collect_raw(const fs::path& root) {
  return MachineFacts{cpu_brand(root), machine_id(root), first_ethernet_address(root)};
}

std::string fingerprint(const MachineFacts& facts) {
  // Empty facts keep their separators, so three unread facts hash "||". Changing the order,
  // trimming or letter case of the facts changes the serial of existing installations.
  return update::sha256_hex(facts.cpu + "|" + facts.serial + "|" + facts.mac).substr(0, 24);
}

std::string serial_of(const MachineFacts& facts) { return "KWEN" + fingerprint(facts); }

Serial::Serial(std::function<MachineFacts()> collect) : collect_(std::move(collect)) {}

const std::string& Serial::get() const {
  std::call_once(once_, [this] {
    MachineFacts facts;
    try {
      facts = collect_();
    } catch (const std::exception& e) {
      // Facts that cannot be read are empty; the serial keeps its full form.
      logging::get("machine_info")->warn("machine facts could not be read: {}", e.what());
    }
    value_ = serial_of(facts);
    // Stored after value_ is written: this release pairs with the acquire in known(), so a thread
    // that sees true also sees the finished string.
    known_.store(true, std::memory_order_release);
  });
  return value_;
}

// Construction only stores the collector; no file is read before the first get().
const Serial HARDWARE_SERIAL{[] { return collect_raw("/"); }};

void prewarm() {
  if (HARDWARE_SERIAL.known()) return;
  try {
    std::thread([] { (void)HARDWARE_SERIAL.get(); }).detach();
  } catch (const std::system_error& e) {
    // No thread: the first reader computes it instead.
    logging::get("machine_info")->warn("serial pre-warm thread could not start: {}", e.what());
  }
}

}  // namespace machine_info
