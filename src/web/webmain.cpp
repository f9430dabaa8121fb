#include "web/webmain.h"

#include "batch/asyncpool.h"
#include "core/errors.h"
#include "desktop/macstart.h"
#include "desktop/serve.h"
#include "web/app.h"
#include "web/handler.h"

namespace velkin::web {

int web_main(bool open_browser, int port, const platform::Event* interrupt) {
    const WebPaths& paths = default_paths();
    // macOS: the offer to install from a disk image, and the stop of an older version.
    if (open_browser && desktop::mac_start(paths.instance_file)) return 0;
    desktop::ServeOptions options;
    options.open_browser = open_browser;
    options.port = port;
    options.interrupt = interrupt;
    if (desktop::running_instance(paths.instance_file)) {
        try {
            return desktop::serve(nullptr, handler_factory(), paths.instance_file, options);
        } catch (const core::RuntimeError&) {
            // The other instance stopped in the meantime: start after all.
        }
    }
    _clean_inbox(paths.inbox);
    auto app = App::create(AppEnv{paths, nullptr, {}, {}});
    int status = 0;
    try {
        status = desktop::serve(app, handler_factory(), paths.instance_file, options);
    } catch (...) {
        app->finish();
        throw;
    }
    app->finish();
    return interrupt && interrupt->is_set() ? 130 : status;
}

}  // namespace velkin::web
