#include "svr_src/open_context.h"

#include "platform/file.h"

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

void CloseOpenHandle(OpenContext* context) {
  if (IsUsableHandle(context->handle)) CloseHandle(context->handle);
  context->handle = nullptr;
  context->handleIsTemp = false;
}

void ReleaseOpenContext(DOKAN_FILE_INFO* info) {
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr) return;
  CloseOpenHandle(context);
  delete context;
  info->Context = 0;
}
