/*
 * Turns the argument list into Options, stopping at the first error with a message for the user.
 * parse_options walks the list once, and the helper lambdas step over the value an option
 * consumes. Timed events go through parse_event, which checks their form and name but leaves their
 * values to whoever applies them. Checks across options and on ranges come last, when defaults and
 * arguments have been merged.
 */
#include "options.h"

#include "base/text.h"

namespace simhost {

std::string usage() {
    return "usage: corvane-sim --plugin DIR [options]  (see tests/simhost/README.md)\n";
}

namespace {

corvane::Result<Event> parse_event(std::string_view text) {
    // The first colon ends the time, so later ones belong to the event's value.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return corvane::fail("--at needs SECONDS:EVENT, got " + std::string(text));
    const auto t = corvane::parse_double(text.substr(0, colon));
    if (!t || *t < 0.0) return corvane::fail("--at: bad time in " + std::string(text));
    Event e;
    e.t = *t;
    const std::string_view rest = text.substr(colon + 1);
    const auto eq = rest.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole rest as the name.
    e.name = std::string(rest.substr(0, eq));
    // Split at the first equals sign only: "2:set=NAME=5" gives the name "set" and the value
    // "NAME=5".
    if (eq != std::string_view::npos) e.value = std::string(rest.substr(eq + 1));
    // A new event name has to be added here as well as where events are applied, or the command
    // line refuses it.
    static const char* known[] = {"disable", "enable", "stop",  "start", "restart",  "message",  "menu",
                                  "replay",  "planes", "terrain", "probe", "set",    "unset",    "register",
                                  "type",    "press",  "check", "close", "fms",     "aircraft", "picture",
                                  "fire"};
    // Checked at parsing, so a missing file name is reported before the session runs.
    if (e.name == "picture" && e.value.empty())
        return corvane::fail("--at: picture needs a file, e.g. 3:picture=panel.png");
    for (const char* k : known)
        if (e.name == k) return e;
    return corvane::fail("--at: unknown event " + e.name);
}

}  // namespace

// Where a single-valued option is repeated the last one wins, while --ini-line, --aircraft and
// --at collect their values in order.
corvane::Result<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // Takes the next argument whatever it looks like, so negative numbers such as "--lon
        // -73.5" work, and "--out --strict" names a file "--strict".
        auto value = [&]() -> std::optional<std::string> {
            if (k + 1 >= args.size()) return std::nullopt;
            return args[++k];
        };
        // Leaves the target untouched on failure; a missing value and an unreadable one give the
        // same message.
        auto number = [&](double& out) -> corvane::Status {
            const auto v = value();
            const auto n = v ? corvane::parse_double(*v) : std::nullopt;
            if (!n) return corvane::fail(a + " needs a number");
            out = *n;
            return {};
        };
        auto text = [&](std::string& out) -> corvane::Status {
            const auto v = value();
            if (!v) return corvane::fail(a + " needs a value");
            out = *v;
            return {};
        };
        corvane::Status st;
        // For the list options the empty element is added before its value is read. If the value
        // is missing, the whole parse fails, so that element never reaches the caller.
        if (a == "--plugin") st = text(o.plugin_dir);
        else if (a == "--sim-root") st = text(o.sim_root);
        else if (a == "--keep-sim") o.keep_sim = true;
        else if (a == "--ini") st = text(o.ini_file);
        else if (a == "--ini-line") st = text(o.ini_lines.emplace_back());
        else if (a == "--widgets") st = text(o.widgets_lib);
        else if (a == "--no-widgets") o.no_widgets = true;
        else if (a == "--user-aircraft") st = text(o.user_aircraft);
        else if (a == "--aircraft") st = text(o.extra_aircraft.emplace_back());
        else if (a == "--fps") st = number(o.fps);
        else if (a == "--duration") st = number(o.duration);
        else if (a == "--lat") st = number(o.path.lat);
        else if (a == "--lon") st = number(o.path.lon);
        else if (a == "--alt-ft") st = number(o.path.alt_ft);
        else if (a == "--heading") st = number(o.path.heading);
        else if (a == "--speed-kt") st = number(o.path.speed_kt);
        else if (a == "--turn-rate") st = number(o.path.turn_rate);
        else if (a == "--climb-fpm") st = number(o.path.climb_fpm);
        else if (a == "--terrain") st = number(o.terrain);
        else if (a == "--own-interval") st = number(o.own_interval);
        else if (a == "--planes-interval") st = number(o.planes_interval);
        else if (a == "--draw-interval") st = number(o.draw_interval);
        else if (a == "--out") st = text(o.out_file);
        else if (a == "--echo-log") o.echo_log = true;
        else if (a == "--expect-start-failure") o.expect_start_failure = true;
        else if (a == "--strict") o.strict = true;
        else if (a == "--effects") o.effects = true;
        else if (a == "--picture") st = text(o.picture_file);
        else if (a == "--picture-crop") o.picture_crop = true;
        else if (a == "--picture-font") st = text(o.picture_font);
        else if (a == "--path") {
            // With no value p stays empty and matches no name; the ok() test in the last branch
            // then keeps the "needs a value" error from being replaced by "unknown path".
            std::string p;
            st = text(p);
            if (p == "static") o.path.kind = PathKind::parked;
            else if (p == "straight") o.path.kind = PathKind::straight;
            else if (p == "circle") o.path.kind = PathKind::circle;
            else if (p == "takeoff") o.path.kind = PathKind::takeoff;
            else if (p == "landing") o.path.kind = PathKind::landing;
            else if (p == "bounced") o.path.kind = PathKind::bounced;
            else if (st.ok()) st = corvane::fail("--path: unknown path " + p);
        } else if (a == "--xplane") {
            // Missing values are handled as for --path.
            std::string v;
            st = text(v);
            if (v == "11") o.version = XPlaneVersion::xp11;
            else if (v == "12") o.version = XPlaneVersion::xp12;
            else if (st.ok()) st = corvane::fail("--xplane: 11 or 12");
        } else if (a == "--at") {
            std::string v;
            st = text(v);
            if (st.ok()) {
                auto e = parse_event(v);
                // Returned at once, since the parser's own message already says what is wrong with
                // the event.
                if (!e.ok()) return corvane::fail(e.error());
                o.events.push_back(e.value());
            }
        } else {
            st = corvane::fail("unknown option " + a);
        }
        // One place to stop for the branches above, before a later option could overwrite the
        // status.
        if (!st.ok()) return corvane::fail(st.error());
    }
    // A given simulator folder can stand in for the plug-in folder, so only the lack of both is an
    // error.
    if (o.plugin_dir.empty() && o.sim_root.empty()) return corvane::fail("--plugin DIR (or --sim-root DIR) is needed");
    // Stated as "not within range" so that NaN, which fails every comparison, is refused too. The
    // rate is later used as a divisor.
    if (!(o.fps > 0.0 && o.fps <= 1000.0)) return corvane::fail("--fps must be between 0 and 1000");
    // Zero is allowed and still gives one frame, the one at time 0.
    if (!(o.duration >= 0.0)) return corvane::fail("--duration must not be negative");
    return o;
}

}  // namespace simhost
