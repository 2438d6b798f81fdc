#pragma once

#include <string>

// The backend project both clients write to. Both values come with the build
// and can be overridden by the environment variables of the same names.
namespace tolvaro::supabase_config {

// Base URL without a trailing slash; "" when the deployment left it unset.
std::string SUPABASE_URL();
// The project's public anon key.
std::string SUPABASE_ANON_KEY();

}  // namespace tolvaro::supabase_config
