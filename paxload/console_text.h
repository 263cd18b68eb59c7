// Wide text as the uploader prints it: every message goes out as UTF-8, so
// wide values (paths, names) are converted before they are formatted into a
// narrow message. Stateless and reentrant.
#pragma once

#include <string>

// The UTF-8 form of a zero-terminated wide text; characters that cannot be
// converted come out as the conversion's replacement.
std::string NarrowText(const wchar_t* text);
inline std::string NarrowText(const std::wstring& text) { return NarrowText(text.c_str()); }

// The UTF-8 form of a wide text as a message shows it: controls and
// bidirectional controls escaped (mybase/name_text.h), so a name can neither
// break a line nor reorder the text around it.
std::string ShownText(const std::wstring& text);

// The wide form of a zero-terminated UTF-8 text. False (and *out empty) when
// the text is not valid UTF-8.
bool WideText(const char* text, std::wstring* out);
