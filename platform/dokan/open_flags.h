// How open(2) flags read as the arguments of CreateFile, the way Windows maps
// them. Stateless.
#pragma once

#include "platform/dokan/dokan.h"

// O_CREAT|O_EXCL: CREATE_NEW; O_CREAT|O_TRUNC: CREATE_ALWAYS; O_CREAT:
// OPEN_ALWAYS; O_TRUNC: TRUNCATE_EXISTING; otherwise OPEN_EXISTING.
DWORD DispositionFromFlags(int flags);

// GENERIC_READ and/or GENERIC_WRITE by the access mode; O_APPEND adds
// FILE_APPEND_DATA.
DWORD AccessFromFlags(int flags);
