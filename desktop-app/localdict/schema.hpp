#pragma once

#include <span>

// The SQLite schema of the local dictionary, one step per version: step N
// takes a file of version N-1 to version N. Steps only ever add; a released
// step is never changed, so every older file upgrades the same way.
namespace tolvaro::localdict {

std::span<const char* const> schema_steps();

}  // namespace tolvaro::localdict
