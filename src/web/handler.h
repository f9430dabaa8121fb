// The HTTP interface of the web application: the page, the reading routes
// (GET, HEAD) and the changing routes (POST), each behind the host, origin and
// token checks of the local server.
#pragma once

#include <memory>
#include <string>

#include "desktop/localserver.h"
#include "web/app.h"

namespace velkin::web {

class Handler : public desktop::BaseHandler {
public:
    std::int64_t max_body() const override { return MAX_UPLOAD; }
    std::string server_version() const override { return "velkinSVG"; }
    void do_GET() override;
    void do_POST() override;

private:
    App& web() const { return static_cast<App&>(app()); }
    void serve_file(const std::string& kind, const std::string& jid);
    void colors_route(const std::string& jid);
    void upload(const desktop::Query& query);
    void pick_folder();
    void pick_files();
    void recolor_route(const std::string& jid);
    void job_action(const std::string& action, const std::string& jid);
};

desktop::HandlerFactory handler_factory();

namespace detail {
// The path and the query of a request target.
std::pair<std::string, std::string> split_target(const std::string& target);
}  // namespace detail

}  // namespace velkin::web
