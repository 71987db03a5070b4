#pragma once
// CommandLineToArgvW lives in windows.h's stand-in.
#include <windows.h>
