// Starting and stopping the uploader's session: command line, debug log,
// connection and login. Main thread only. The login may start the token
// refresh thread; the only thread before it is the one reading the local
// tree ahead (tree_ahead.h), which touches nothing of the session.
#pragma once

// Reads the command line into g_UploaderSettings and opens the debug log when
// /d asked for it. 0, or -1 when the command line was refused (reported).
int l_ReadCommandLine(int argc, wchar_t** argv);

// Connects and logs in: the machine login when the password is the
// machine-login marker, else the password login with the token refresh. 0,
// or -1 when the login failed (reported).
int l_StartSession();

// Closes the debug log if it is open, then the connection.
void l_StopSession();
