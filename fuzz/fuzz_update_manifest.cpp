// The update manifest and the version key on arbitrary text: the three values come out
// trimmed and single-line, and the check's comparison never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  if (m.sha256 && m.sha256->empty()) __builtin_trap();
  // The key of a text is the key of its trimmed form.
  if (update::version_key(text) != update::version_key(m.latest) && text.find('\n') == std::string_view::npos &&
      text.find('\r') == std::string_view::npos)
    __builtin_trap();
  return 0;
}
