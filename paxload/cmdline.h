// The uploader's command line: option letters with one value each, read into
// g_UploaderSettings. Runs on the main thread before any other thread exists.
#pragma once

// Fills g_UploaderSettings from the wide argument vector (argv[0] is the
// program). Returns 0, or -1 after writing the reason (or the usage text) to
// standard error. Options are read left to right; values stored by options
// before a failing one stay.
int l_ParseCmdLine(int argc, wchar_t** argv);

// Writes the usage text to standard error as one block.
void l_PrintUsage();
