// paxload: uploads a local directory tree into the store in one run.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mybase/program_version.h"
#include "paxload/console_text.h"
#include "paxload/session.h"
#include "paxload/tree_ahead.h"
#include "paxload/upload.h"
#include "paxload/uploader_settings.h"

int main(int argc, char** argv) {
  // The usage text stays as it is; the version has a switch of its own.
  if (IsVersionRequest(argc, argv)) {
    PrintProgramVersion("paxload");
    return 0;
  }
  if (!ResetUploaderSettings()) return kExitRunFailed;

  std::vector<std::wstring> wideArgs(static_cast<size_t>(argc));
  std::vector<wchar_t*> wideArgv(static_cast<size_t>(argc) + 1, nullptr);
  for (int i = 0; i < argc; ++i) {
    if (!WideText(argv[i], &wideArgs[i])) {
      std::fprintf(stderr, "Argument %d is not UTF-8 text!\n", i);
      return kExitRunFailed;
    }
    wideArgv[i] = wideArgs[i].data();
  }

  UploadTally tally;
  if (l_ReadCommandLine(argc, wideArgv.data()) == 0) {
    const UploaderSettings& s = g_UploaderSettings;
    // A run that continues into the store reads the local tree while it
    // waits for the server.
    std::unique_ptr<TreeAhead> treeAhead;
    if (s.keep != KeepMode::kNone) treeAhead = std::make_unique<TreeAhead>(NarrowText(s.dir));
    if (l_StartSession() == 0) {
      tally = upload_root(s.dir, s.targetDirId, s.targetGroupId, s.FinishDirectory, treeAhead.get());
    }
  }
  l_StopSession();
  std::fflush(stdout);
  return UploadExitCode(tally);
}
