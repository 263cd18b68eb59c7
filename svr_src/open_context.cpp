#include "svr_src/open_context.h"

#include <mutex>

#include "platform/file.h"
#include "svr_src/drive_globals.h"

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

void HoldTemporaryFile(OpenContext* context, HANDLE handle, const std::wstring& tempPath) {
  context->handle = handle;
  context->handleIsTemp = true;
  context->heldTempPath = tempPath;
  ++g_tempHolders[tempPath];
}

int OtherTemporaryHolders(const OpenContext* context, const std::wstring& tempPath) {
  auto found = g_tempHolders.find(tempPath);
  int holders = found == g_tempHolders.end() ? 0 : found->second;
  if (context->heldTempPath == tempPath) --holders;
  return holders;
}

void CloseOpenHandleLocked(OpenContext* context) {
  if (IsUsableHandle(context->handle)) CloseHandle(context->handle);
  context->handle = nullptr;
  context->handleIsTemp = false;
  if (context->heldTempPath.empty()) return;
  auto found = g_tempHolders.find(context->heldTempPath);
  if (found != g_tempHolders.end() && --found->second <= 0) g_tempHolders.erase(found);
  context->heldTempPath.clear();
}

void CloseOpenHandle(OpenContext* context) {
  if (context->heldTempPath.empty()) {
    CloseOpenHandleLocked(context);
    return;
  }
  std::lock_guard<std::mutex> lock(g_tempHoldersLock);
  CloseOpenHandleLocked(context);
}

void ReleaseOpenContext(DOKAN_FILE_INFO* info) {
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr) return;
  CloseOpenHandle(context);
  delete context;
  info->Context = 0;
}
