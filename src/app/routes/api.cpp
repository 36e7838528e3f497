/*
 * Gathers the API's route registration. register_api calls each concern's register function once,
 * in alphabetical order, and each of those adds its own endpoints to the App's server; a new
 * concern needs its header included and one call added here.
 */
#include "app/routes/api.hpp"

#include "app/app.hpp"
#include "app/routes/api_archive.hpp"
#include "app/routes/api_connection.hpp"
#include "app/routes/api_dialogs.hpp"
#include "app/routes/api_feedback.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/routes/api_mailbox.hpp"
#include "app/routes/api_maintenance.hpp"
#include "app/routes/api_mbox.hpp"
#include "app/routes/api_providers.hpp"
#include "app/routes/api_pst.hpp"
#include "app/routes/api_updates.hpp"

namespace bh::app::routes {

void register_api(App& app) {
    register_api_archive(app);
    register_api_connection(app);
    register_api_dialogs(app);
    register_api_feedback(app);
    register_api_jobs(app);
    register_api_mailbox(app);
    register_api_maintenance(app);
    register_api_mbox(app);
    register_api_providers(app);
    register_api_pst(app);
    register_api_updates(app);
}

}  // namespace bh::app::routes
