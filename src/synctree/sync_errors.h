// The two error values of the sync tree. Each is one process-wide value
// compared by identity: is(err, errSyncChanged) finds it through any amount
// of wrapping and joining, whatever text was added around it.
#pragma once

#include "core/error.h"

namespace mossdrop {

// The file, or staged data, is not in the state that the operation was
// asked to expect (a digest differs, a file exists that must not, a file
// changed while it was read).
inline const Error errSyncChanged("file changed during sync");

// The path may never be synchronised (unsafe, the executable, ignored), or
// the thing at the path is not a regular file.
inline const Error errSyncBlocked("path is excluded from sync");

}  // namespace mossdrop
