// Characters that must never reach a screen raw from a stored name: C0 and C1
// controls, DEL and the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069). The server refuses them in new names; the
// clients escape them in names they show (listings, messages). Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text);

// True for a code point that a name must not show raw.
bool IsHiddenNameChar(uint32_t code);

// True when the UTF-8 text holds a hidden character (text that is not valid
// UTF-8 is checked as far as it decodes).
bool HasHiddenNameChar(const std::string& utf8);

// True when the text is one or more spaces and nothing else.
bool IsOnlySpaces(const std::string& text);

// The name as it may be shown: every hidden character, and every byte that
// is not part of a valid UTF-8 sequence, becomes '%' and two upper-case hex
// digits per byte of its UTF-8 form ("a\nb" -> "a%0Ab", U+202E ->
// "%E2%80%AE"). Everything else is kept, so names without such characters
// come back unchanged.
std::string EscapeHiddenNameChars(const std::string& utf8);

// The name as the store compares names: A..Z folded to a..z, every other
// byte as it is.
std::string FoldedName(std::string utf8);
