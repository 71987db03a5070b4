#include "runningmark.h"

// Only Windows setup programs look for a running client; elsewhere packages replace files in use safely.
RunningMark::RunningMark() = default;

RunningMark::~RunningMark() = default;
