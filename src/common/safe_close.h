// Every descriptor is closed through SafeClose and every C stream through
// SafeFclose. A close of a descriptor that is not open (EBADF), or any failing
// fclose, runs the reaction chosen by VELTORA_SAFE_CLOSE: a value containing
// "break" traps an attached debugger, one containing "abort" aborts, anything
// else (or unset) does nothing more. The result is returned unchanged.
#pragma once

#include <cstdio>

int SafeClose(int fd);
int SafeFclose(std::FILE* stream);
void SafeCloseReaction();
