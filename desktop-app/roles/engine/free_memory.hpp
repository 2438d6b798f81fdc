#pragma once

namespace tolvaro::engine {

// Hands heap pages that a finished capture freed back to the system. The
// engine runs beside a game or a player for hours: memory it no longer uses
// should not stay resident. Platform layer; cheap enough for a worker.
void return_free_memory();

}  // namespace tolvaro::engine
