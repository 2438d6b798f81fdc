#include "roles/launcher/protocol_launcher.hpp"

namespace tolvaro::protocol_launcher {

void run() {}

}  // namespace tolvaro::protocol_launcher
