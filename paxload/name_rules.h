// Which entries of a local tree the walk takes: names the store cannot hold
// (forbidden characters) and children whose full path would not fit are
// skipped. Stateless; trace lines go to the debug log when it is on.
#pragma once

#include <cstddef>

// The characters a name sent to the store must not hold (the vertical bar is
// allowed).
constexpr const wchar_t* kForbiddenNameChars = L"\\/:*?\"<>";

// True when the name holds none of kForbiddenNameChars; otherwise traces the
// name and returns false.
bool l_ChkCharInName(const wchar_t* name);

// What the walk does with a listing entry's name, without a trace.
enum class NameVerdict { kTaken, kDotEntry, kTooLong, kForbiddenCharacter };
NameVerdict l_JudgeName(const wchar_t* name, size_t parentLength);

// True when the walk must skip the listing entry named `name` of a directory
// whose path is parentLength characters long: "." and "..", a child whose full
// path would exceed the path limit (traced), a name with a forbidden character.
bool l_Neglect(const wchar_t* name, size_t parentLength);
