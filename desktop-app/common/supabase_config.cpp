/*
 * Resolves the backend's address and anon key on each call through deployment_setting, handing it
 * the values compiled in as macros.
 */
#include "common/supabase_config.hpp"

#include "common/deployment.hpp"

#ifndef TOLVARO_SUPABASE_URL
#define TOLVARO_SUPABASE_URL ""
#endif
#ifndef TOLVARO_SUPABASE_ANON_KEY
#define TOLVARO_SUPABASE_ANON_KEY ""
#endif

namespace tolvaro::supabase_config {

std::string SUPABASE_URL() {
    // Callers append paths that begin with a slash, so one left here would double it.
    std::string url = deployment_setting("SUPABASE_URL", TOLVARO_SUPABASE_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string SUPABASE_ANON_KEY() { return deployment_setting("SUPABASE_ANON_KEY", TOLVARO_SUPABASE_ANON_KEY); }

}  // namespace tolvaro::supabase_config
