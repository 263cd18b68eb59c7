/*
 * Brings a session up and down from the shared settings; l_ReadCommandLine must succeed first,
 * since l_StartSession takes the address and credentials from what it parsed.
 */
#include "paxload/session.h"

#include "mybase/debuglog.h"
#include "paxload/cmdline.h"
#include "paxload/uploader_settings.h"
#include "protocol/login.h"
#include "protocol/transport.h"

int l_ReadCommandLine(int argc, wchar_t** argv) {
  if (l_ParseCmdLine(argc, argv) != 0) return -1;
  const UploaderSettings& s = g_UploaderSettings;
  // Opened only after parsing, which supplies both the switch and the log path.
  OpenDebugFile(s.traceOn, s.debugLogPath);
  return 0;
}

int l_StartSession() {
  const UploaderSettings& s = g_UploaderSettings;
  int result;
  if (use_machine_login(s.password)) {
    // The uploader reads the machine identity from the first registry key only.
    result = login_machine(s.vs_ip, s.vs_port, MachineIdKeys::kFirstOnly);
  } else {
    result = login_password(s.vs_ip, s.vs_port, s.account, s.password, true);
  }
  // Every nonzero login result is folded into -1.
  return result == 0 ? 0 : -1;
}

void l_StopSession() {
  CloseDebugFile();
  vs_close();
}
