/*
 * Decodes names one UTF-8 sequence at a time, to validate them, find hidden characters or escape
 * them for display. The scanning loops share one decoder and advance by the length it reports; a
 * length of 0 marks invalid bytes, and each loop must handle it before advancing or it would never
 * end. Space checking and case folding work on plain bytes instead.
 */
#include "mybase/name_text.h"

namespace {

// Decodes the UTF-8 sequence at text[i]; its length in *length, or 0 when the
// bytes there are not a valid sequence.
uint32_t DecodeAt(const std::string& text, size_t i, size_t* length) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t follow;
  uint32_t code;
  if (lead < 0x80) {
    *length = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    follow = 1;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    follow = 2;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    follow = 3;
    code = lead & 0x07;
  } else {
    *length = 0;
    return 0;
  }
  // Keeps the loop below inside the text: a three-byte lead at index 0 of a two-byte text gives 0
  // + 2 >= 2 and is refused.
  if (i + follow >= text.size()) {
    *length = 0;
    return 0;
  }
  for (size_t k = 1; k <= follow; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      *length = 0;
      return 0;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by the continuation count, this rejects overlong forms: C0 80 decodes to 0, below
  // 0x80.
  static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[follow] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    *length = 0;
    return 0;
  }
  *length = follow + 1;
  return code;
}

void AppendEscaped(std::string* out, const char* bytes, size_t count) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t k = 0; k < count; ++k) {
    // Without the unsigned cast, a negative char would index outside kHex.
    unsigned char byte = static_cast<unsigned char>(bytes[k]);
    out->push_back('%');
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 15]);
  }
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    DecodeAt(text, i, &length);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool IsHiddenNameChar(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

bool HasHiddenNameChar(const std::string& utf8) {
  size_t i = 0;
  while (i < utf8.size()) {
    size_t length;
    uint32_t code = DecodeAt(utf8, i, &length);
    if (length == 0) return false;
    if (IsHiddenNameChar(code)) return true;
    i += length;
  }
  return false;
}

bool IsOnlySpaces(const std::string& text) {
  return !text.empty() && text.find_first_not_of(' ') == std::string::npos;
}

std::string EscapeHiddenNameChars(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    size_t length;
    uint32_t code = DecodeAt(utf8, i, &length);
    if (length == 0) {
      // Advancing a single byte lets decoding resume at the next valid character: E2 80 followed
      // by 'a' becomes "%E2%80a".
      AppendEscaped(&out, &utf8[i], 1);
      ++i;
    } else if (IsHiddenNameChar(code)) {
      AppendEscaped(&out, &utf8[i], length);
      i += length;
    } else {
      out.append(utf8, i, length);
      i += length;
    }
  }
  return out;
}

std::string FoldedName(std::string utf8) {
  // Bytes of multi-byte sequences lie outside A..Z, so accented capitals stay distinct from their
  // small forms.
  for (char& c : utf8) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return utf8;
}
