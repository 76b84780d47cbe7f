/*
 * Tests how hardware facts are gathered from a file tree and turned into a serial. The table test
 * builds a throw-away root with proc, etc, var and sys entries and passes it to collect_raw, so
 * its results don't depend on the machine running it. The other tests follow facts through
 * fingerprint and serial_of to a string of fixed form, and check the lazy Serial holder: one
 * collector run shared by several first readers, and a usable serial when the collector throws.
 */
#include "update/machine_info.hpp"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using machine_info::MachineFacts;
using test_support::TempDir;

// Writes a file of the fake tree, with its folders.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The qualifier matters: a bare write_file would pick this same function and recurse without
  // end.
  test_support::write_file(p, bytes);
}

// One entry of a fake /sys/class/net.
struct FakeInterface {
  std::string name;
  // The defaults describe an interface that qualifies, so a case spells out little more than what
  // differs. Designated initialisers must keep to this field order.
  std::string type = "1\n";
  std::string address;
  int ifindex = 2;
  bool device = true;
  bool wireless = false;
};

void add_interface(const fs::path& root, const FakeInterface& i) {
  const fs::path dir = root / "sys/class/net" / i.name;
  fs::create_directories(dir);
  write_file(dir / "type", i.type);
  write_file(dir / "address", i.address);
  write_file(dir / "ifindex", std::to_string(i.ifindex) + "\n");
  // Both folders stay empty, so their presence is all the collector can go by.
  if (i.device) fs::create_directories(dir / "device");
  if (i.wireless) fs::create_directories(dir / "phy80211");
}

// Two processors with different names, the first with trailing blanks: the expected fact is the
// first name with the blanks cut off.
constexpr const char* kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz  \n\n"
    "processor\t: 1\nmodel name\t: Some Other CPU\n";

struct Case {
  const char* what;
  std::function<void(const fs::path&)> build;
  MachineFacts expected;
};

TEST(MachineInfo, FactsFromAFakeRoot) {
  // In the full machine the expected address is that of eno1, whose ifindex is 2 against 3 for
  // enp3s0, although it is written later; lo has index 1 but type 772 and no device. In the
  // passed-over case each interface fails on a single point: br0 has no device, wlp2s0 is
  // wireless, ib0 has type 32 and eth9 an all-zero address.
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, {"", "", ""}},
      {"full machine",
       [](const fs::path& r) {
         write_file(r / "proc/cpuinfo", kCpuinfo);
         write_file(r / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
         add_interface(r, {.name = "lo", .type = "772\n", .address = "00:00:00:00:00:00\n", .ifindex = 1, .device = false});
         add_interface(r, {.name = "enp3s0", .address = "52:54:00:ab:cd:ef\n", .ifindex = 3});
         add_interface(r, {.name = "eno1", .address = "52:54:00:12:34:56\n", .ifindex = 2});
       },
       {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "0123456789abcdef0123456789abcdef", "52:54:00:12:34:56"}},
      {"dbus machine id when etc has none, blank etc ignored",
       [](const fs::path& r) {
         write_file(r / "etc/machine-id", " \n");
         write_file(r / "var/lib/dbus/machine-id", "feedface\n");
       },
       {"", "feedface", ""}},
      {"virtual, wireless and non-Ethernet interfaces are passed over",
       [](const fs::path& r) {
         add_interface(r, {.name = "br0", .address = "02:00:00:00:00:01", .ifindex = 1, .device = false});
         add_interface(r, {.name = "wlp2s0", .address = "02:00:00:00:00:02", .ifindex = 2, .wireless = true});
         add_interface(r, {.name = "ib0", .type = "32", .address = "02:00:00:00:00:03", .ifindex = 3});
         add_interface(r, {.name = "eth9", .address = "00:00:00:00:00:00", .ifindex = 4});
       },
       {"", "", ""}},
      {"cpuinfo without a model name (some ARM boards)",
       [](const fs::path& r) { write_file(r / "proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n"); },
       {"", "", ""}},
      {"invalid UTF-8 replaced, not dropped",
       [](const fs::path& r) { write_file(r / "proc/cpuinfo", "model name : CPU \xff X\n"); },
       {"CPU \xEF\xBF\xBD X", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    c.build(root.path());
    const MachineFacts f = machine_info::collect_raw(root.path());
    EXPECT_EQ(f.cpu, c.expected.cpu);
    EXPECT_EQ(f.serial, c.expected.serial);
    EXPECT_EQ(f.mac, c.expected.mac);
  }
}

TEST(MachineInfo, SerialForm) {
  // Reference digests computed independently (Python's hashlib).
  EXPECT_EQ(machine_info::serial_of({}), "KWEN565d240f5343e625ae579a4d");
  EXPECT_EQ(machine_info::fingerprint({"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz",
                                       "0123456789abcdef0123456789abcdef", "52:54:00:12:34:56"}),
            "4687bcfa601438a741fd52ff");
  // This reads the machine running the test, so just the form can be checked: 4 letters and 24
  // lower-case hex digits make 28 characters.
  const std::string real = machine_info::HARDWARE_SERIAL.get();
  ASSERT_EQ(real.size(), 28u);
  EXPECT_EQ(real.substr(0, 4), "KWEN");
  EXPECT_EQ(real.substr(4).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(machine_info::HARDWARE_SERIAL.known());
  EXPECT_EQ(&machine_info::HARDWARE_SERIAL.get(), &machine_info::HARDWARE_SERIAL.get());
}

TEST(MachineInfo, ConcurrentFirstReadersCollectOnce) {
  std::atomic<int> runs{0};
  machine_info::Serial serial([&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keep the others waiting
    return MachineFacts{"cpu", "id", "MAC"};
  });
  EXPECT_FALSE(serial.known());
  // Sized before any thread starts, so the elements never move and each thread writes its own slot
  // without a lock. The joins finish those writes before they are compared.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&] { s = serial.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, machine_info::serial_of({"cpu", "id", "MAC"}));
}

TEST(MachineInfo, CollectorThatThrowsStillGivesAFullSerial) {
  // The expected text equals what serial_of gives for default facts in SerialForm: a failed
  // collector counts as default facts, and its exception does not reach the caller.
  machine_info::Serial serial([]() -> MachineFacts { throw std::runtime_error("boom"); });
  EXPECT_EQ(serial.get(), "KWEN565d240f5343e625ae579a4d");
}

}  // namespace
