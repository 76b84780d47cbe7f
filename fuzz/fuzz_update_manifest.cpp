// The update manifest and the version key on arbitrary text: the three values come out
// trimmed and single-line, and the check's comparison never fails. The installer address
// the manifest names is put through the folder check: what it admits never leaves the folder
// once a server has percent-decoded it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const update::Manifest m = update::read_manifest(text);
  for (const std::string* value : {&m.latest, m.installer_url ? &*m.installer_url : nullptr, m.sha256 ? &*m.sha256 : nullptr}) {
    if (!value) continue;
    if (value->find('\n') != std::string::npos) __builtin_trap();
    if (!value->empty() && (value->front() == ' ' || value->back() == ' ')) __builtin_trap();
  }
  if (m.installer_url && m.installer_url->empty()) __builtin_trap();
  if (m.installer_url) {
    const std::string folder = "https://updates.example/updates/player/";
    if (!update::refuse_installer_url(folder + *m.installer_url, folder)) {
      const std::string decoded = text::percent_decode(*m.installer_url);
      if (decoded.find("..") != std::string::npos) __builtin_trap();
      if (decoded.find_first_of("?#\\%") != std::string::npos) __builtin_trap();
      if (std::ranges::count(decoded, '/') != std::ranges::count(*m.installer_url, '/')) __builtin_trap();
    }
  }
  if (m.sha256 && m.sha256->empty()) __builtin_trap();
  // The key of a text is the key of its trimmed form.
  if (update::version_key(text) != update::version_key(m.latest) && text.find('\n') == std::string_view::npos &&
      text.find('\r') == std::string_view::npos)
    __builtin_trap();
  return 0;
}
