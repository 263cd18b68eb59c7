// The drive's path and name handling: a path as the kernel hands it to the
// mount, turned into a drive path and taken apart as the operations do, and a
// name as the server may send it, turned into a listing entry. Checks that
// hold for every input trap when broken.
#include <cstdint>
#include <string>

#include "mybase/name_text.h"
#include "platform/dokan/drive_path.h"
#include "protocol/commweb2vs.pb.h"
#include "svr_src/listing.h"
#include "svr_src/path_names.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

void TakeApart(const std::wstring& path) {
  IsRootPath(path.c_str());
  IsTopLevelPath(path.c_str());
  IsOnewayRootPath(path.c_str());
  IsSyncFolder(path.c_str());
  IsOnewayFolder(path.c_str());
  CheckName(path.c_str());
  IsHiddenOpenName(path);
  // The kernel hands over canonical paths only: no empty name, no trailing
  // separator. Only those are held to the checks below.
  if (IsRootPath(path.c_str()) || path.find(L"\\\\") != std::wstring::npos || path.back() == L'\\') return;
  ParentSplit split = SplitParent(path.c_str());
  Check(IsSameOrBelowCaseless(path, split.parent));
  Check(EqualsCaseless(ChildPath(split.parent, split.name).c_str(), path.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The kernel's side: a C string.
  std::wstring drivePath;
  if (DrivePathFromFuse(text.c_str(), &drivePath) == 0) {
    Check(!drivePath.empty() && drivePath[0] == L'\\');
    std::string back;
    Check(Utf8FromWide(drivePath.data(), drivePath.size(), &back));
    TakeApart(drivePath);
  }

  // The server's side: any bytes as a stored name.
  const std::string shown = EscapeHiddenNameChars(text);
  Check(!HasHiddenNameChar(shown));
  std::wstring wide;
  Check(WideFromUtf8(shown.data(), shown.size(), &wide));
  if (!HasHiddenNameChar(text) && WideFromUtf8(text.data(), text.size(), &wide)) Check(shown == text);
  comm_web2vs::FileStruct file;
  file.set_name(text);
  WIN32_FIND_DATAW entry = FileEntryToFindData(file);
  Check(entry.cFileName[MAX_PATH - 1] == L'\0');
  comm_web2vs::DirStruct dir;
  dir.set_name(text);
  DirEntryToFindData(dir);
  if (IsUsableEntryName(text)) ChildPath(L"\\sync", wide);
  return 0;
}
