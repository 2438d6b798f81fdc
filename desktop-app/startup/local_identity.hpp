#pragma once

// What the local server answers on its identity route, so that the launcher
// and a second server can tell Tolvaro from another program on its port.
namespace tolvaro::local_identity {

inline constexpr const char* PATH = "/api/identity";
inline constexpr const char* APP_FIELD = "app";
inline constexpr const char* APP = "tolvaro";
inline constexpr const char* ROLE_FIELD = "role";
inline constexpr const char* ROLE_SERVER = "server";

}  // namespace tolvaro::local_identity
