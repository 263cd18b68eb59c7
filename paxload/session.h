// Starting and stopping the uploader's session: command line, debug log,
// connection and login. Main thread only; l_StartSession runs before any other
// thread exists (the password login starts the token refresh thread).
#pragma once

// Reads the command line into g_UploaderSettings, opens the debug log when
// /d asked for it, connects and logs in: the machine login when the password
// is the machine-login marker, else the password login with the token
// refresh. 0, or -1 when the command line or the login failed (reported).
int l_StartSession(int argc, wchar_t** argv);

// Closes the debug log if it is open, then the connection.
void l_StopSession();
