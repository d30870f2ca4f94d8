// The process-wide install lock.
#pragma once

#include <mutex>

namespace mossdrop {

// Held across the final step that puts a finished file in place, or removes
// one, after comparing what is there now: installSync and remove of the sync
// tree, the browser chunk commit and the rename of a form upload. These
// therefore never interleave within one process.
//
// Lock order: a transfer stage lock may be held when fileCommit is taken,
// never the opposite. Nothing that can wait on the network runs under it.
//
// Installs and removals hash whole files under it. Everything that takes it
// therefore runs on one thread of its own (the server's commit thread), one
// job after another, so that waiting for it never holds a thread that
// listings and downloads need.
std::mutex& fileCommit();

}  // namespace mossdrop
