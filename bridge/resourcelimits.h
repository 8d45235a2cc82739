#pragma once

// Raises the soft limit of open files to the hard limit, so that thousands
// of flows do not fail for want of descriptors. Returns false when the
// limit could not be read or changed.
bool raiseOpenFileLimit();
