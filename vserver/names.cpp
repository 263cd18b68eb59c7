/*
 * Byte-level checks that refuse a name at the first rule it breaks and never alter it.
 */
#include "vserver/names.h"

#include <cstdint>

#include "mybase/name_text.h"

bool IsValidEntryName(const std::string& name) {
  if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
  if (name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  if (IsOnlySpaces(name)) return false;
  return IsValidUtf8(name) && !HasHiddenNameChar(name);
}

bool IsValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool IsValidMachineId(const std::string& uid) {
  if (uid.empty() || uid.size() > 63) return false;
  for (char c : uid) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below ' ') or unsigned (above
    // '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}
