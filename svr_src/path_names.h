// The drive's path namespace: the tests that tell the root, the two top-level
// folders and the one-way roots apart, the name check that guards every path
// the drive is about to create or rename to, and the split of a drive path
// into its parent and its name.
//
// A drive path starts with a backslash, separates components with single
// backslashes and has no trailing backslash (the root is one backslash).
// Every function here is pure and reentrant. A null path is a programming
// error that stops the program.
#pragma once

#include <string>

// The longest name the drive accepts, as Linux and the server limit names
// (255; the mount counts the name's UTF-8 bytes, the server refuses more).
// Paths have no limit of their own: a directory moved below a deep one keeps
// every entry under it reachable, as on a local file system.
constexpr size_t kMaxDriveNameChars = 255;

bool IsRootPath(const wchar_t* path);
// One component right under the root ("\sync", "\oneway" or any other).
bool IsTopLevelPath(const wchar_t* path);
// A direct child of "\oneway" (any case): "\oneway\Projects".
bool IsOnewayRootPath(const wchar_t* path);
// "\sync\NAME" and "\oneway\NAME" are one name of the store's root, shown
// in one folder or the other by the entry's kind: for a path of either
// form, the same name in the other folder; else empty.
std::wstring OtherTopFolderPath(const wchar_t* path);
bool IsSyncFolder(const wchar_t* path);
bool IsOnewayFolder(const wchar_t* path);

// 0, or -206 for a last name longer than kMaxDriveNameChars, or -123 for an
// empty last name, one holding any of / : * ? " < >, or one the store refuses
// (a control or other hidden character, spaces only). Only the last component
// is checked.
int CheckName(const wchar_t* path);

struct ParentSplit {
  std::wstring parent;  // the root ("\") when the path has one component
  std::wstring name;
};
ParentSplit SplitParent(const wchar_t* path);

// The path of `name` inside directory `dir`.
std::wstring ChildPath(const std::wstring& dir, const std::wstring& name);

// Equality without regard to the case of the ASCII letters A to Z, the rule
// the id caches use for their keys.
bool EqualsCaseless(const wchar_t* a, const wchar_t* b);

// True when path is directory itself or lies below it ("\a" covers "\A\b"
// but not "\ab"), by the same rule.
bool IsSameOrBelowCaseless(const std::wstring& path, const std::wstring& directory);
