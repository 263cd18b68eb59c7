/*
 * Keeps one heap-allocated OpenContext per open, its pointer stored as an integer in Dokan's
 * Context field, where zero means there is none yet.
 */
#include "svr_src/open_context.h"

#include "svr_src/open_file_io.h"

OpenContext* FindOpenContext(const DOKAN_FILE_INFO* info) {
  return reinterpret_cast<OpenContext*>(static_cast<uintptr_t>(info->Context));
}

OpenContext* EnsureOpenContext(DOKAN_FILE_INFO* info) {
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr) {
    context = new OpenContext();
    info->Context = static_cast<ULONG64>(reinterpret_cast<uintptr_t>(context));
  }
  return context;
}

OpenFile& OpenFileOf(DOKAN_FILE_INFO* info, const wchar_t* path) {
  OpenContext* context = EnsureOpenContext(info);
  // Only the first call uses path: later calls return the record already held, even after a
  // rename, and count no further open.
  if (!context->file) context->file = AcquireOpenFile(path);
  return *context->file;
}

int ReleaseOpenContext(DOKAN_FILE_INFO* info) {
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr) return 0;
  int result = context->file ? CloseOpenFile(context->file) : 0;
  delete context;
  info->Context = 0;
  return result;
}
