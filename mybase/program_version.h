// The version switch shared by the programs whose fixed usage texts have no
// version line: "/v", "-v" or "--version" as the only argument prints
// "PROGRAM VERSION" (the project's version, fixed when CMake configures the
// build) on standard output. Main thread only, before anything else starts.
#pragma once

// True when argv holds exactly the program name and one version switch
// ("/v", "/V", "-v", "-V" or "--version").
bool IsVersionRequest(int argc, char** argv);

// Writes "PROGRAM VERSION\n" to standard output and flushes it.
void PrintProgramVersion(const char* program);
