#include "plugin/metadata.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace corvane::testing {
namespace {

// One frame of the sending rule: the time, the link, map_public, the message the frame would build,
// and what goes to the relay ("" for nothing).
struct Tick {
    double now;
    bool connected, map_public;
    std::string built, sent;
};

TEST(MetaToSend, ComparedEverySecondSentWhenChangedAndEveryThirtySeconds) {
    const Tick ticks[] = {
        {0.0, true, true, "A", "A"},      // the first frame on the map sends at once
        {0.5, true, true, "A", ""},       // not due yet
        {1.0, true, true, "A", ""},       // unchanged
        {1.7, true, true, "B", ""},       // changed, but compared only once a second
        {2.0, true, true, "B", "B"},      // ... at the next tick
        {31.0, true, true, "B", ""},      // unchanged until 30 s after it was sent
        {32.0, true, true, "B", "B"},
        {33.0, true, false, "B", R"({"t":"off"})"},  // off the map: withdrawn once
        {33.1, true, false, "B", ""},
        {34.0, true, false, "B", ""},
        {34.2, true, true, "B", "B"},     // back on the map: the full message at once
        {35.0, false, true, "B", ""},     // the connection dropped: forgotten without a message
        {35.5, false, false, "B", ""},    // ... and nothing to withdraw
        {36.0, true, true, "B", "B"},     // the next connection gets it at once
    };
    MetaState meta;
    for (const Tick& tick : ticks) {
        const auto sent = meta_to_send(meta, tick.connected, tick.map_public, tick.now, [&] { return tick.built; });
        EXPECT_EQ(sent.value_or(""), tick.sent) << "at " << tick.now;
    }
}

TEST(MetaToSend, TheLandingPartStaysAMinute) {
    const std::optional<LandingReport> report = LandingReport{{-300.0f, 1.5f, 1}, 10.0 + landing_report_lifetime};
    EXPECT_FALSE(landing_to_show(std::nullopt, 10.0));
    EXPECT_EQ(landing_to_show(report, 69.9), (meta::Landing{-300.0f, 1.5f, 1}));
    EXPECT_FALSE(landing_to_show(report, 70.0));

    MetaState meta;
    const auto text_at = [&](double now) {
        return meta_to_send(meta, true, true, now,
                            [&] { return meta::meta_text("CS", "", landing_to_show(report, now), false); });
    };
    EXPECT_EQ(text_at(11.0).value_or(""), R"({"t":"meta","cs":"CS","ldg":{"vs":-300,"g":1.50,"b":1}})");
    EXPECT_FALSE(text_at(40.5));
    EXPECT_TRUE(text_at(41.5));  // unchanged, sent again after 30 s
    EXPECT_EQ(text_at(70.5).value_or(""), R"({"t":"meta","cs":"CS"})");  // the minute is over: sent again
}

using Route = PluginTest;

TEST_F(Route, FromTheFmsThenTheB738DestinationThenTheTypedOne) {
    write_settings("destination = LFPG\n");
    ASSERT_EQ(start(), 1);
    const struct {
        std::vector<std::string> plan;
        std::optional<std::string> b738;  // nothing: the aircraft has no such dataref
        std::string route;
    } cases[] = {
        {{"EDDF", "LSZH"}, "EGLL", "EDDF -> LSZH"},
        {{"EDDF", "ANEKI", "LSZH"}, std::nullopt, "EDDF -> LSZH"},
        {{"EDDF"}, "EGLL", "EDDF -> EGLL"},
        {{"EDDF"}, "EDDF", "EDDF -> LFPG (typed)"},  // the departure airport is no destination
        {{"EDDF"}, "EGL", "EDDF -> LFPG (typed)"},
        {{"EDDF"}, "EGLLX", "EDDF -> LFPG (typed)"},
        {{"EDDF"}, "EG L", "EDDF -> LFPG (typed)"},
        {{}, std::nullopt, "? -> LFPG (typed)"},
    };
    for (const auto& c : cases) {
        w.fms.entries.clear();
        for (const auto& id : c.plan) w.fms.entries.push_back({id == "ANEKI" ? 11 : 1, id});
        if (c.b738) {
            w.datarefs.register_again("laminar/B738/fms/dest_icao");
            w.datarefs.set_text("laminar/B738/fms/dest_icao", *c.b738);
        } else {
            w.datarefs.unregister("laminar/B738/fms/dest_icao");
        }
        with_state([&](PluginState& state) { EXPECT_EQ(read_route(state.config).text(), c.route); });
    }
    with_state([&](PluginState& state) {
        state.config.destination.clear();
        w.fms.entries.clear();
        EXPECT_EQ(read_route(state.config).text(), "? -> ?");
        // The older pair serves when the newer one reports an empty plan.
        w.fms.entries = {{1, "KSFO"}, {1, "KLAX"}};
        w.fms.new_pair_has_entries = false;
        EXPECT_EQ(read_route(state.config).text(), "KSFO -> KLAX");
    });
}

}  // namespace
}  // namespace corvane::testing
