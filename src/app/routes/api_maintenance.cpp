/*
 * Registers the archive care endpoints under /api/maintenance/. Seven of them are JSON endpoints
 * that run one maintenance function with no input from the request. The eighth sends the
 * diagnostics report as a file download.
 */
#include "app/routes/api_maintenance.hpp"

#include "app/app.hpp"
#include "app/services/maintenance.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;

// Makes the browser save the report as a file instead of showing it.
constexpr std::string_view DIAGNOSTICS_DISPOSITION =
    "attachment; filename=briefhort_diagnostics.json";

// Pretty-printed with two spaces, characters outside ASCII as themselves.
http::Reply maintenance_diagnostics() {
    // Indented by two spaces, with ensure_ascii off. The replace handler turns invalid UTF-8 in
    // the report into replacement characters instead of throwing during dump.
    http::Reply reply{
        200,
        maintenance::build_diagnostics_report().dump(2, ' ', false, json::error_handler_t::replace),
        "application/json",
        {}};
    reply.header("Content-Disposition", std::string(DIAGNOSTICS_DISPOSITION));
    return reply;
}

// Failures are not caught: they end the request with the server's 500 reply.
void route_json(App& app, std::string_view method, std::string_view path, std::string endpoint,
                json (*operation)()) {
    // The operation is a plain function pointer, so a lambda passed here must capture nothing. The
    // request itself is ignored.
    app.server().route(method, path, std::move(endpoint),
                       [operation](http::Request&) { return http::Reply::json(operation()); });
}

}  // namespace

void register_api_maintenance(App& app) {
    // The health result is wrapped with ok true; the other operations return their reply objects
    // as they stand.
    route_json(app, "GET", "/api/maintenance/health", "api.maintenance_health", [] {
        return json{{"ok", true}, {"health", maintenance::check_archive_health()}};
    });
    route_json(app, "POST", "/api/maintenance/reindex", "api.maintenance_reindex",
               maintenance::rebuild_search_index);
    route_json(app, "POST", "/api/maintenance/optimize", "api.maintenance_optimize",
               maintenance::optimize_archive);
    route_json(app, "POST", "/api/maintenance/repair", "api.maintenance_repair",
               maintenance::repair_archive);
    route_json(app, "POST", "/api/maintenance/clear-logs", "api.maintenance_clear_logs",
               maintenance::clear_logs);
    route_json(app, "GET", "/api/maintenance/orphan-blobs", "api.maintenance_orphan_blobs",
               [] { return maintenance::preview_orphan_blob_files(); });
    route_json(app, "POST", "/api/maintenance/orphan-blobs/cleanup",
               "api.maintenance_orphan_blobs_cleanup", maintenance::cleanup_orphan_blob_files);
    // Registered directly because it returns a ready Reply with its own header rather than JSON.
    app.server().route("GET", "/api/maintenance/diagnostics", "api.maintenance_diagnostics",
                       [](http::Request&) { return maintenance_diagnostics(); });
}

}  // namespace bh::app::routes
