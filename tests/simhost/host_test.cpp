// The host functions behave as the simulator's do, seen through the exported C interface.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "widget_bridge.h"
#include "world.h"

using namespace simhost;

namespace {

// The world is one shared object that outlives each test, so every test begins by resetting it.
// Without that, datarefs, registered callbacks and recorded misuse would leak from one test into
// the next and the exact counts below would fail.
class Host : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    World& w = world();
};

// Looks a name up through the exported function, as a plug-in would, and gives null when the
// current world has no such dataref.
void* ref(const char* name) { return XPLMFindDataRef(name); }

// ---------------------------------------------------------------------------------------------
// Datarefs

TEST_F(Host, EveryHostFunctionIsExportedFromTheExecutable) {
    // The total is pinned, so a function added to or dropped from the table makes this fail until
    // the sum is updated too. ASSERT stops here, since the loop would prove little about a wrong
    // table.
    ASSERT_EQ(exported_functions().size(), 53u + 4u + 1u);
    for (const auto& f : exported_functions()) {
        // dlsym searches the running process, so this fails if the executable is linked without
        // putting its symbols in the dynamic table. Comparing addresses also catches another
        // library that supplies the same name first.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, f.name), f.address) << f.name;
    }
}

TEST_F(Host, DatarefsHaveTheSimulatorsTypesAndSizes) {
    // Sizes are counted in elements for arrays and in bytes for Bytes. Scalars carry 1 by
    // convention.
    struct Case {
        const char* name;
        DataType type;
        int size_xp11, size_xp12;
    };
    const Case cases[] = {
        {"sim/flightmodel/position/latitude", DataType::Double, 1, 1},
        {"sim/flightmodel/position/y_agl", DataType::Float, 1, 1},
        {"sim/flightmodel/failures/onground_any", DataType::Int, 1, 1},
        {"sim/flightmodel2/gear/deploy_ratio", DataType::FloatArray, 10, 10},
        {"sim/flightmodel/engine/ENGN_thro", DataType::FloatArray, 8, 16},
        {"sim/multiplayer/position/plane7_throttle", DataType::FloatArray, 8, 16},
        {"sim/multiplayer/position/plane19_gear_deploy", DataType::FloatArray, 10, 10},
        {"sim/operation/override/override_planepath", DataType::IntArray, 20, 20},
        {"sim/weapons/action_mode", DataType::IntArray, 25, 25},
        {"sim/weapons/vz", DataType::FloatArray, 25, 25},
        {"sim/aircraft/parts/acf_semilen_JND", DataType::FloatArray, 56, 56},
        {"sim/aircraft/view/acf_tailnum", DataType::Bytes, 40, 40},
        {"sim/aircraft/view/acf_ICAO", DataType::Bytes, 40, 40},
        {"sim/aircraft/view/acf_descrip", DataType::Bytes, 260, 260},
        {"sim/cockpit2/radios/actuators/flight_id", DataType::Bytes, 8, 8},
        {"sim/operation/failures/rel_engfir3", DataType::Int, 1, 1},
        {"sim/operation/failures/rel_fc_rud_L", DataType::Int, 1, 1},
        {"sim/operation/override/override_TCAS", DataType::Int, 1, 1},
        {"sim/cockpit2/tcas/targets/modeS_id", DataType::IntArray, 64, 64},
        {"sim/cockpit2/tcas/targets/flight_id", DataType::Bytes, 512, 512},
        {"sim/cockpit2/tcas/targets/icao_type", DataType::Bytes, 512, 512},
        {"sim/cockpit2/tcas/targets/position/vz", DataType::FloatArray, 64, 64},
        {"sim/cockpit2/tcas/targets/position/weight_on_wheels", DataType::IntArray, 64, 64},
        {"sim/cockpit2/tcas/targets/position/double/plane63_ele", DataType::Double, 1, 1},
        {"sim/cockpit2/tcas/indicators/relative_distance_mtrs", DataType::FloatArray, 64, 64},
    };
    for (auto version : {XPlaneVersion::xp11, XPlaneVersion::xp12}) {
        // The lookup has to follow the reset, because the version decides array sizes: ENGN_thro
        // has 8 elements in X-Plane 11 and 16 in X-Plane 12.
        w.reset(version);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            void* r = ref(c.name);
            ASSERT_NE(r, nullptr);
            // A handle is a pointer to the host's own Dataref record, which lets the test read the
            // type directly instead of through the interface.
            EXPECT_EQ(static_cast<Dataref*>(r)->type, c.type);
            const int size = version == XPlaneVersion::xp11 ? c.size_xp11 : c.size_xp12;
            // Scalars have no size query, so they keep this 1 and match the table. For them the
            // type check above is the real test.
            int reported = 1;
            // A null buffer with a maximum of 0 asks for the array's size and copies nothing.
            if (c.type == DataType::FloatArray) reported = XPLMGetDatavf(r, nullptr, 0, 0);
            if (c.type == DataType::IntArray) reported = XPLMGetDatavi(r, nullptr, 0, 0);
            if (c.type == DataType::Bytes) reported = XPLMGetDatab(r, nullptr, 0, 0);
            EXPECT_EQ(reported, size);
        }
    }
    // The TCAS targets' wake: X-Plane 12 only.
    for (auto version : {XPlaneVersion::xp11, XPlaneVersion::xp12}) {
        w.reset(version);
        for (const char* name : {"wing_span_m", "wing_area_m2", "wake_cat", "mass_kg", "aoa", "lift_N"}) {
            SCOPED_TRACE(name);
            void* r = ref((std::string("sim/cockpit2/tcas/targets/wake/") + name).c_str());
            if (version == XPlaneVersion::xp11) {
                // In X-Plane 11 the names must be absent altogether, not present and empty,
                // because a plug-in tells the versions apart by a null lookup.
                EXPECT_EQ(r, nullptr);
                continue;
            }
            ASSERT_NE(r, nullptr);
            // wake_cat is the one integer array among the six; reading it with the float getter
            // would give 0 instead of 64.
            const bool ints = std::string_view(name) == "wake_cat";
            EXPECT_EQ(static_cast<Dataref*>(r)->type, ints ? DataType::IntArray : DataType::FloatArray);
            EXPECT_EQ(ints ? XPLMGetDatavi(r, nullptr, 0, 0) : XPLMGetDatavf(r, nullptr, 0, 0), 64);
        }
    }
    // The loop's last pass left the world on X-Plane 12, so this line depends on the order of
    // versions in that loop.
    EXPECT_GE(w.datarefs.get_int("sim/version/xplane_internal_version"), 120000);
    w.reset(XPlaneVersion::xp11);
    EXPECT_LT(w.datarefs.get_int("sim/version/xplane_internal_version"), 120000);
}

TEST_F(Host, MultiplayerSlatsAreSpelledLikeTheSimulators) {
    EXPECT_NE(ref("sim/multiplayer/position/plane1_slat_ratio"), nullptr);
    EXPECT_EQ(ref("sim/multiplayer/position/plane1_sla1_ratio"), nullptr);
    // Plane 1 uses "_slat_ratio" while planes 2 to 19 use "_sla1_ratio", with the digit one. Code
    // that builds these names from a plane number needs the special case, and the host must not
    // accept the other spelling.
    for (int n = 2; n <= 19; ++n) {
        const std::string p = "sim/multiplayer/position/plane" + std::to_string(n);
        EXPECT_EQ(ref((p + "_slat_ratio").c_str()), nullptr) << n;
        EXPECT_NE(ref((p + "_sla1_ratio").c_str()), nullptr) << n;
    }
    EXPECT_EQ(ref("sim/multiplayer/position/plane20_x"), nullptr);
    EXPECT_EQ(ref("laminar/B738/fms/dest_icao"), nullptr);  // third-party aircraft not loaded
}

TEST_F(Host, ArrayReadsHonourOffsetAndCount) {
    // Each element holds its own index, so the first value read shows directly which offset was
    // used.
    w.datarefs.set_floats("sim/weapons/x", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                            20, 21, 22, 23, 24});
    void* r = ref("sim/weapons/x");
    struct Case {
        int offset, max, count;
        float first;
    };
    // The count is the smaller of the maximum and what remains after the offset: offset 20 with
    // maximum 10 leaves 25 - 20 = 5. An offset at or past the end, a negative offset or a maximum
    // of 0 gives 0, and the first value then stays at the -1 filler.
    const Case cases[] = {
        {0, 25, 25, 0}, {0, 40, 25, 0}, {10, 5, 5, 10}, {20, 10, 5, 20}, {24, 1, 1, 24}, {25, 5, 0, -1}, {30, 5, 0, -1},
        {0, 0, 0, -1},  {-1, 5, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " max " << c.max);
        // The buffer is larger than the greatest maximum in the table, 40, and filled with a value
        // the dataref never holds, so a stray write shows up.
        std::vector<float> out(50, -1.0f);
        EXPECT_EQ(XPLMGetDatavf(r, out.data(), c.offset, c.max), c.count);
        EXPECT_EQ(out[0], c.first);
        EXPECT_EQ(out[static_cast<std::size_t>(c.count)], -1.0f);  // nothing written past the count
    }
}

TEST_F(Host, ArrayAndByteWritesAndReadsStayInBounds) {
    void* planepath = ref("sim/operation/override/override_planepath");
    // The source has as many elements as the write below claims, so the only thing out of range is
    // the destination.
    int ones[30];
    std::fill(std::begin(ones), std::end(ones), 1);
    XPLMSetDatavi(planepath, ones + 0, 18, 30);  // only indices 18 and 19 exist: cut, and recorded
    auto v = w.datarefs.ints("sim/operation/override/override_planepath");
    // Offset 18 plus 30 elements spans 18 to 47, of which a 20-element array can take two. The
    // write is trimmed, not rejected as a whole.
    EXPECT_EQ(std::count(v.begin(), v.end(), 1), 2);
    EXPECT_EQ(v[17], 0);
    EXPECT_EQ(v[19], 1);
    // One call leaves one record, however many elements were cut.
    ASSERT_EQ(w.misuse.size(), 1u);
    EXPECT_NE(w.misuse[0].find("elements 18 to 47 are outside its 20"), std::string::npos) << w.misuse[0];
    w.misuse.clear();

    w.datarefs.set_text("sim/aircraft/view/acf_tailnum", "D-EXYZ");
    char buf[64];
    // Filling with 'x' makes untouched bytes visible after the read.
    std::memset(buf, 'x', sizeof buf);
    // Offset 2 in "D-EXYZ" starts at 'E', so three bytes give "EXY". The fourth byte is still 'x':
    // byte reads add no terminator, and callers must add their own.
    EXPECT_EQ(XPLMGetDatab(ref("sim/aircraft/view/acf_tailnum"), buf, 2, 3), 3);
    EXPECT_EQ(std::string(buf, 4), "EXYx");
    // The result is the whole 40-byte field, not the length of the text in it.
    EXPECT_EQ(XPLMGetDatab(ref("sim/aircraft/view/acf_tailnum"), buf, 0, 64), 40);

    // The flight id holds at most 8 bytes however many are asked for.
    w.datarefs.set_text("sim/cockpit2/radios/actuators/flight_id", "AFL1234567");
    EXPECT_EQ(XPLMGetDatab(ref("sim/cockpit2/radios/actuators/flight_id"), buf, 0, 16), 8);
    // Ten characters were stored and eight fit, leaving no room for a terminator. The string is
    // therefore built with an explicit length.
    EXPECT_EQ(std::string(buf, 8), "AFL12345");
}

TEST_F(Host, VariableLengthLiveryPathInXPlane12) {
    w.datarefs.set_text("sim/aircraft/view/acf_livery_path", "Aircraft/C172/liveries/Red/");
    // The path has 27 characters and the size includes the terminating zero, hence 28.
    EXPECT_EQ(XPLMGetDatab(ref("sim/aircraft/view/acf_livery_path"), nullptr, 0, 0), 28);
    w.reset(XPlaneVersion::xp11);
    // The reset cleared the text, so it is set again. The same path now reports a fixed 1024
    // bytes, whatever its length.
    w.datarefs.set_text("sim/aircraft/view/acf_livery_path", "Aircraft/C172/liveries/Red/");
    EXPECT_EQ(XPLMGetDatab(ref("sim/aircraft/view/acf_livery_path"), nullptr, 0, 0), 1024);
}

TEST_F(Host, WrongTypeReadsZeroAndWrongTypeWritesAreIgnored) {
    w.datarefs.set_double("sim/flightmodel/position/latitude", 47.5);
    void* lat = ref("sim/flightmodel/position/latitude");
    EXPECT_EQ(XPLMGetDatad(lat), 47.5);
    // There is no conversion between types: the float getter on a double gives 0, not 47.5
    // narrowed to a float. The integer, array and byte getters behave the same way.
    EXPECT_EQ(XPLMGetDataf(lat), 0.0f);
    EXPECT_EQ(XPLMGetDatai(lat), 0);
    EXPECT_EQ(XPLMGetDatavf(lat, nullptr, 0, 0), 0);
    EXPECT_EQ(XPLMGetDatab(lat, nullptr, 0, 0), 0);

    void* x = ref("sim/multiplayer/position/plane3_x");
    XPLMSetDataf(x, 5.0f);
    XPLMSetDatad(x, 123.25);
    EXPECT_EQ(w.datarefs.get_double("sim/multiplayer/position/plane3_x"), 123.25);
    // A type mismatch is silent. Only other kinds of mistake, such as writing a read-only dataref,
    // are recorded.
    EXPECT_TRUE(w.misuse.empty());
}

TEST_F(Host, WritingAReadOnlyDatarefIsRefusedAndRecorded) {
    XPLMSetDatad(ref("sim/flightmodel/position/latitude"), 10.0);
    // The value is still the 0.0 that the reset left, so the write was dropped and not merely
    // reported.
    EXPECT_EQ(w.datarefs.get_double("sim/flightmodel/position/latitude"), 0.0);
    ASSERT_EQ(w.misuse.size(), 1u);
    EXPECT_NE(w.misuse[0].find("read-only"), std::string::npos);
}

TEST_F(Host, MissingDatarefsAreNotFoundAndComeBack) {
    void* before = ref("sim/weapons/type");
    ASSERT_NE(before, nullptr);
    // Unregistering hides the name but keeps the record behind it alive, which is why the old
    // handle can still be passed in below.
    w.datarefs.unregister("sim/weapons/type");
    EXPECT_EQ(ref("sim/weapons/type"), nullptr);
    EXPECT_EQ(XPLMGetDatavi(before, nullptr, 0, 0), 0);  // an old handle reads nothing
    w.datarefs.register_again("sim/weapons/type");
    // The same pointer comes back, so a plug-in that cached the handle and one that looks it up
    // again see the same dataref.
    EXPECT_EQ(ref("sim/weapons/type"), before);

    // This name is absent after a reset; registering it stands for the third-party aircraft being
    // loaded.
    w.datarefs.register_again("laminar/B738/fms/dest_icao");
    w.datarefs.set_text("laminar/B738/fms/dest_icao", "EGLL");
    char buf[8] = {};
    // All 8 bytes of the field are returned for a 4-character text. The rest are zeros, so the
    // buffer can be compared as a string.
    EXPECT_EQ(XPLMGetDatab(ref("laminar/B738/fms/dest_icao"), buf, 0, 8), 8);
    EXPECT_STREQ(buf, "EGLL");

    // Handles survive a reset, so a plug-in that kept one cannot crash the host.
    w.reset();
    EXPECT_EQ(ref("sim/weapons/type"), before);
}

TEST_F(Host, NullAndForeignHandlesAreRecorded) {
    EXPECT_EQ(XPLMGetDatai(nullptr), 0);
    // The address of a plain int stands for a pointer the host never handed out. The host has to
    // recognise that before using it as a Dataref, and the int must keep its value.
    int not_a_ref = 0;
    XPLMSetDatai(&not_a_ref, 3);
    EXPECT_EQ(not_a_ref, 0);
    EXPECT_EQ(w.misuse.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Local frame and terrain

TEST_F(Host, LocalFrameAxesAndRoundTrip) {
    // The reference point is the origin of the local frame, so every expected coordinate below
    // depends on these two values.
    w.frame.ref_lat = 47.0;
    w.frame.ref_lon = 8.0;
    double x, y, z;
    XPLMWorldToLocal(47.0, 8.0, 500.0, &x, &y, &z);
    EXPECT_NEAR(x, 0.0, 1e-9);
    // Altitude passes straight through as y, without a correction for the earth's curvature, so it
    // can be compared exactly.
    EXPECT_EQ(y, 500.0);
    EXPECT_NEAR(z, 0.0, 1e-9);
    XPLMWorldToLocal(47.01, 8.0, 0.0, &x, &y, &z);  // north is -z
    // 0.01 degrees of latitude on a 6371 km sphere is 6371000 x 0.01 x pi / 180 = 1111.95 m.
    EXPECT_NEAR(z, -1111.95, 0.01);
    EXPECT_NEAR(x, 0.0, 1e-9);
    XPLMWorldToLocal(47.0, 8.01, 0.0, &x, &y, &z);  // east is +x
    // A degree of longitude shrinks with the cosine of the latitude: 1111.95 x cos 47° is about
    // 758 m.
    EXPECT_GT(x, 750.0);

    // The points lie on different sides of the reference, include the reference itself and one
    // altitude below zero, so a sign error in either direction of the conversion shows.
    const double points[][3] = {{47.0, 8.0, 0.0},     {47.3, 8.4, 3000.0}, {46.2, 7.1, -20.0},
                                {48.9, 9.9, 12000.0}, {47.0, 8.5, 1.0}};
    for (const auto& p : points) {
        double lat, lon, alt;
        XPLMWorldToLocal(p[0], p[1], p[2], &x, &y, &z);
        XPLMLocalToWorld(x, y, z, &lat, &lon, &alt);
        // 1e-10 degrees of latitude is about a hundredth of a millimetre, so this only allows for
        // rounding.
        EXPECT_NEAR(lat, p[0], 1e-10);
        EXPECT_NEAR(lon, p[1], 1e-10);
        EXPECT_EQ(alt, p[2]);
    }
}

TEST_F(Host, LocalFrameDistancesAndNorthOffset) {
    w.frame.ref_lat = 60.0;
    w.frame.ref_lon = 10.0;
    // Distances from the reference point are great-circle distances on the 6371 km sphere.
    const Local l = w.frame.to_local(60.5, 11.0, 0.0);
    constexpr double deg = std::numbers::pi / 180;
    // The longitudes 10 and 11 differ by one degree, so dl is simply deg.
    const double p1 = 60.0 * deg, p2 = 60.5 * deg, dl = deg;
    // This works out the distance independently with the spherical law of cosines, so the frame is
    // not checked against its own formula.
    const double gc = 6371000.0 * std::acos(std::sin(p1) * std::sin(p2) + std::cos(p1) * std::cos(p2) * std::cos(dl));
    EXPECT_NEAR(std::hypot(l.x, l.z), gc, 1e-6);
    // Meridians converge away from the reference: true north leans west of -z to the east.
    EXPECT_NEAR(w.frame.north_offset(60.0, 10.0), 0.0, 1e-6);
    // The offset is in degrees and negative to the east. At 60° north, one degree of longitude
    // turns north by roughly sin 60°, about 0.87, so the 0.5 limit tests the sign with room to
    // spare.
    EXPECT_LT(w.frame.north_offset(60.0, 11.0), -0.5);
    EXPECT_GT(w.frame.north_offset(60.0, 9.0), 0.5);
}

TEST_F(Host, TerrainProbeHitsMissesAndChecksTheRecordSize) {
    w.frame.ref_lat = 47.0;
    w.frame.ref_lon = 8.0;
    // The ground is a step at the reference latitude, 800 m to the north and 400 m elsewhere. The
    // height returned therefore shows whether the probe turned z into the right latitude.
    w.terrain.height_fn = [](double lat, double) { return lat > 47.0 ? 800.0 : 400.0; };
    void* probe = XPLMCreateProbe(0);
    EXPECT_EQ(w.live_probes(), 1);

    ProbeRecord r{};
    // The caller must fill in the record's size before probing; the host compares it before it
    // writes any result.
    r.struct_size = 44;
    EXPECT_EQ(XPLMProbeTerrainXYZ(probe, 0.0f, 2000.0f, -5000.0f, &r), 0);  // 5 km north
    // The probe starts at y = 2000 and reports the ground's height, so the y passed in does not
    // come back.
    EXPECT_EQ(r.location_y, 800.0f);
    EXPECT_EQ(r.location_z, -5000.0f);
    EXPECT_EQ(r.normal_y, 1.0f);
    EXPECT_EQ(XPLMProbeTerrainXYZ(probe, 0.0f, 2000.0f, 5000.0f, &r), 0);
    EXPECT_EQ(r.location_y, 400.0f);

    w.terrain.probe_misses = true;
    // Result 2 is a miss, an ordinary outcome that is not recorded as misuse.
    EXPECT_EQ(XPLMProbeTerrainXYZ(probe, 0.0f, 0.0f, 0.0f, &r), 2);
    // Misses are switched off again so that the next failure can only come from the record size.
    w.terrain.probe_misses = false;
    r.struct_size = 40;
    EXPECT_EQ(XPLMProbeTerrainXYZ(probe, 0.0f, 0.0f, 0.0f, &r), 1);

    XPLMDestroyProbe(probe);
    EXPECT_EQ(w.live_probes(), 0);
    XPLMDestroyProbe(probe);  // twice
    // The two records are the wrong size and the second destroy.
    EXPECT_EQ(w.misuse.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Multiplayer aircraft

int planes_free_calls = 0;
void* planes_free_refcon = nullptr;
// The C interface takes a plain function pointer, which cannot capture, so the results go into
// globals. The test zeroes the counter first.
void planes_free(void* refcon) {
    ++planes_free_calls;
    planes_free_refcon = refcon;
}

TEST_F(Host, PlanesAreSharedWithAnotherPluginAndTheCallbackFiresOnce) {
    planes_free_calls = 0;
    int tag = 0;
    // Nobody holds the planes after a reset, so the other plug-in gets them at once.
    EXPECT_TRUE(w.other_plugin_takes_planes());
    // A refused acquire returns 0 but keeps the callback and its refcon for when the planes become
    // free.
    EXPECT_EQ(XPLMAcquirePlanes(nullptr, planes_free, &tag), 0);
    EXPECT_EQ(w.planes.holder, PlanesHolder::other);
    EXPECT_EQ(planes_free_calls, 0);

    w.other_plugin_releases_planes();
    EXPECT_EQ(planes_free_calls, 1);
    EXPECT_EQ(planes_free_refcon, &tag);
    w.other_plugin_releases_planes();  // nothing more to announce
    EXPECT_EQ(planes_free_calls, 1);

    // The callback only announces that the planes are free. The plug-in still has to acquire them
    // itself, and only this call makes it the holder.
    EXPECT_EQ(XPLMAcquirePlanes(nullptr, planes_free, &tag), 1);
    EXPECT_EQ(w.planes.holder, PlanesHolder::plugin);
    XPLMSetActiveAircraftCount(6);
    XPLMSetAircraftModel(5, "/XPlane/Aircraft/A320/a320.acf");
    XPLMDisableAIForPlane(5);
    EXPECT_EQ(w.planes.active_count, 6);
    EXPECT_EQ(w.planes.models[5], "/XPlane/Aircraft/A320/a320.acf");
    EXPECT_TRUE(w.planes.ai_disabled[5]);
    EXPECT_FALSE(w.planes.ai_disabled[4]);

    // Asked for while the plug-in holds them: message 111, and they pass over on release.
    std::vector<int> messages;
    w.send_to_plugin = [&](int m, std::intptr_t) { messages.push_back(m); };
    // False means the request waits: the plug-in stays the holder until it releases.
    EXPECT_FALSE(w.other_plugin_takes_planes());
    EXPECT_EQ(messages, std::vector<int>{111});
    XPLMReleasePlanes();
    EXPECT_EQ(w.planes.holder, PlanesHolder::other);
    // Handing over drops the count from 6 to 1, leaving only the user's own aircraft active.
    EXPECT_EQ(w.planes.active_count, 1);
    EXPECT_TRUE(w.misuse.empty());

    XPLMSetActiveAircraftCount(3);  // ignored without the planes
    EXPECT_EQ(w.planes.active_count, 1);
    EXPECT_EQ(w.misuse.size(), 1u);
}

TEST_F(Host, TcasTargetsBelongToThePlanesHolderWithTheOverrideOn) {
    void* override_tcas = ref("sim/operation/override/override_TCAS");
    void* ids = ref("sim/cockpit2/tcas/targets/modeS_id");
    void* x = ref("sim/cockpit2/tcas/targets/position/x");
    void* flight_id = ref("sim/cockpit2/tcas/targets/flight_id");
    int id = 0xABCDEF;
    float at = 120.0f;
    // Turning the override on needs the planes, and writing targets needs the override, so each of
    // these two calls breaks one link of the chain and leaves its own record.
    XPLMSetDatai(override_tcas, 1);  // without the planes
    XPLMSetDatavf(x, &at, 3, 1);      // without the override
    EXPECT_FALSE(w.tcas_overridden());
    ASSERT_EQ(w.misuse.size(), 2u);
    EXPECT_NE(w.misuse[0].find("without holding the planes"), std::string::npos);
    EXPECT_NE(w.misuse[1].find("without override_TCAS"), std::string::npos);
    w.misuse.clear();

    ASSERT_EQ(XPLMAcquirePlanes(nullptr, nullptr, nullptr), 1);
    XPLMSetDatai(override_tcas, 1);
    XPLMSetDatavi(ids, &id, 0, 1);  // index 0 is the user's own
    // Nine bytes initialised from "AFL1" are zero-filled, so the 8 bytes written are the text and
    // four zeros.
    char name[9] = "AFL1";
    // Flight ids are packed 8 bytes to a target, so byte offset 0 belongs to target 0, the user's
    // aircraft, and is refused like the id above.
    XPLMSetDatab(flight_id, name, 0, 8);
    // The array has 64 elements, 0 to 63; with 0 reserved, the usable targets are 1 to 63.
    XPLMSetDatavi(ids, &id, 64, 1);  // beyond the 63 targets
    EXPECT_EQ(w.misuse.size(), 3u);
    EXPECT_TRUE(w.tcas_targets().empty());
    w.misuse.clear();

    // A target is what has an id and was moved within the last 10 frames.
    w.frame_counter = 100;
    XPLMSetDatavi(ids, &id, 3, 1);
    // Byte offset 24 is 3 x 8, the slot of target 3, matching index 3 in the id and position
    // writes.
    XPLMSetDatab(flight_id, name, 24, 8);
    // The position write marks the target as moved in frame 100. An id alone would not make it a
    // target.
    XPLMSetDatavf(x, &at, 3, 1);
    auto targets = w.tcas_targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].index, 3);
    EXPECT_EQ(targets[0].mode_s, 0xABCDEF);
    // The trailing zeros of the 8-byte slot are dropped from the reported id.
    EXPECT_EQ(targets[0].flight_id, "AFL1");
    EXPECT_EQ(targets[0].at.x, 120.0);
    // With the override on, a count beyond the 19 numbered multiplayer planes is accepted.
    XPLMSetActiveAircraftCount(40);
    EXPECT_EQ(w.planes.active_count, 40);
    // An age of 110 - 100 = 10 frames is already too old, so frame 109 is the last one that still
    // shows the target.
    w.frame_counter = 110;
    EXPECT_TRUE(w.tcas_targets().empty());
    EXPECT_TRUE(w.misuse.empty());

    // The override goes before the planes do.
    XPLMReleasePlanes();
    // The host turns the override off itself on release, but records that the plug-in should have
    // done so first.
    EXPECT_FALSE(w.tcas_overridden());
    ASSERT_EQ(w.misuse.size(), 1u);
    EXPECT_NE(w.misuse[0].find("override_TCAS still on"), std::string::npos);
}

TEST_F(Host, UsersAircraftModel) {
    char name[256], path[1024];
    XPLMGetNthAircraftModel(0, name, path);
    EXPECT_STREQ(name, "Cessna_172SP.acf");
    EXPECT_STREQ(path, "/XPlane/Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf");
    // Both outputs come from this one path, and the name is whatever follows its last slash.
    w.planes.user_acf_path = "/sim/Aircraft/B738/b738.acf";
    XPLMGetNthAircraftModel(0, name, path);
    EXPECT_STREQ(name, "b738.acf");
    EXPECT_STREQ(path, "/sim/Aircraft/B738/b738.acf");
}

// ---------------------------------------------------------------------------------------------
// Menus and windows

std::vector<std::pair<void*, void*>> menu_clicks;
// Keeps both references of each click, so a test can tell which menu and which item the handler
// was given.
void on_menu(void* menu_ref, void* item_ref) { menu_clicks.emplace_back(menu_ref, item_ref); }

TEST_F(Host, MenuItemsAndClickDispatch) {
    menu_clicks.clear();
    int menu_tag = 0;
    void* plugins = XPLMFindPluginsMenu();
    // The returned index ties the submenu to its entry in the Plugins menu when the menu is
    // created below.
    const int parent_item = XPLMAppendMenuItem(plugins, "XP Corvane", nullptr, 0);
    void* menu = XPLMCreateMenu("XP Corvane", plugins, parent_item, on_menu, &menu_tag);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(XPLMAppendMenuItem(menu, "Starting...", reinterpret_cast<void*>(0), 0), 0);
    EXPECT_EQ(XPLMAppendMenuItem(menu, "Connected", reinterpret_cast<void*>(1), 0), 1);
    XPLMAppendMenuSeparator(menu);
    // The separator takes index 2, so this item gets 3. Later calls that address items by index
    // must count separators.
    EXPECT_EQ(XPLMAppendMenuItem(menu, "Repair aircraft", reinterpret_cast<void*>(5), 0), 3);
    XPLMEnableMenuItem(menu, 0, 0);
    XPLMCheckMenuItem(menu, 1, 2);
    // Renaming keeps the item's index and its disabled state, and later searches match only the
    // new name.
    XPLMSetMenuItemName(menu, 0, "Disconnected", 0);

    auto item = w.find_menu_item("Connected");
    ASSERT_NE(item.item(), nullptr);
    EXPECT_EQ(item.item()->check, 2);
    EXPECT_EQ(w.find_menu_item("Starting...").item(), nullptr);
    EXPECT_FALSE(w.find_menu_item("Disconnected").item()->enabled);

    EXPECT_TRUE(w.click_menu_item("Repair aircraft"));
    ASSERT_EQ(menu_clicks.size(), 1u);
    EXPECT_EQ(menu_clicks[0].first, &menu_tag);
    // The handler receives the reference given when the item was added, here 5, not its index 3.
    EXPECT_EQ(menu_clicks[0].second, reinterpret_cast<void*>(5));
    EXPECT_FALSE(w.click_menu_item("Disconnected"));  // disabled
    EXPECT_FALSE(w.click_menu_item("XP Corvane"));    // the Plugins menu has no handler here
    EXPECT_FALSE(w.click_menu_item("nothing"));
    EXPECT_EQ(menu_clicks.size(), 1u);

    XPLMDestroyMenu(menu);
    // Destroying the menu removes its items from the search, so the click finds nothing and the
    // handler does not run.
    EXPECT_FALSE(w.click_menu_item("Repair aircraft"));
    XPLMCheckMenuItem(menu, 1, 1);  // a destroyed menu
    XPLMCheckMenuItem(plugins, 7, 1);  // no such item
    EXPECT_EQ(w.misuse.size(), 2u);
}

void draw_panel(void* window, void* refcon) {
    int l, t, r, b;
    // The geometry is read on every draw, so the panel follows the window when it is moved.
    XPLMGetWindowGeometry(window, &l, &t, &r, &b);
    XPLMDrawTranslucentDarkBox(l, t, r, b);
    float gold[3] = {1.0f, 0.85f, 0.3f};
    XPLMDrawString(gold, l + 8, t - 15, static_cast<const char*>(refcon), nullptr, 0);
    float white[3] = {1.0f, 1.0f, 1.0f};
    int wrap = 200;
    // The wrap width is passed by pointer, and null in the call above means no wrapping. The
    // capture has to keep the two cases apart.
    XPLMDrawString(white, l + 8, t - 31, "second", &wrap, 0);
}

TEST_F(Host, WindowsAreCreatedFromThe88ByteRecordAndTheirDrawingIsCaptured) {
    const char* title = "XP Corvane - Disconnected";
    WindowCreationRecord rec{};
    rec.struct_size = 88;
    rec.left = 0;
    rec.top = 100;
    rec.right = 100;
    rec.bottom = 0;
    rec.visible = 0;
    rec.draw = draw_panel;
    // The refcon is a non-const pointer, so the cast is needed; draw_panel only reads the text.
    rec.refcon = const_cast<char*>(title);
    rec.layer = 1;
    void* win = XPLMCreateWindowEx(&rec);
    ASSERT_NE(win, nullptr);

    w.draw_windows();  // hidden: not drawn
    EXPECT_EQ(w.window(win)->draws, 0);

    // The order is left, top, right, bottom with y growing upwards, so top is the larger number.
    XPLMSetWindowGeometry(win, 10, 1040, 266, 1002);
    XPLMSetWindowIsVisible(win, 1);
    w.draw_windows();
    w.draw_windows();  // each draw replaces the last one's capture
    const Window& drawn = *w.window(win);
    EXPECT_EQ(drawn.draws, 2);
    // Each draw makes one box, so a single box after two draws shows that the capture was
    // replaced, not extended.
    ASSERT_EQ(drawn.boxes.size(), 1u);
    EXPECT_EQ(drawn.boxes[0].top, 1040);
    ASSERT_EQ(drawn.strings.size(), 2u);
    EXPECT_EQ(drawn.strings[0].text, title);
    // Left 10 + 8 gives 18, and top 1040 - 15 gives 1025, so the window's new geometry reached the
    // callback.
    EXPECT_EQ(drawn.strings[0].x, 18);
    EXPECT_EQ(drawn.strings[0].y, 1025);
    EXPECT_FLOAT_EQ(drawn.strings[0].rgb[1], 0.85f);
    EXPECT_FALSE(drawn.strings[0].wrap_width.has_value());
    EXPECT_EQ(drawn.strings[1].wrap_width, 200);

    float c[3] = {1, 1, 1};
    // Text is captured for the window being drawn. Outside a callback there is none, so the call
    // is only recorded.
    XPLMDrawString(c, 0, 0, "outside", nullptr, 0);  // not inside a draw callback
    EXPECT_EQ(w.misuse.size(), 1u);

    rec.struct_size = 80;
    // A record of the wrong size adds one entry for the pair of calls, and the empty window list
    // further down shows that it leaves no window behind.
    XPLMDestroyWindow(XPLMCreateWindowEx(&rec));
    EXPECT_EQ(w.misuse.size(), 2u);
    XPLMDestroyWindow(win);
    EXPECT_TRUE(w.windows.empty());

    int sl, st, sr, sb, width, height;
    // The global bounds run from -1280 to 1280, so the screen is 2560 wide but its left edge is
    // not 0. Code that places windows has to start from the bounds, not from the size.
    w.screen = Screen{2560, 1440, -1280, 1440, 1280, 0};
    XPLMGetScreenBoundsGlobal(&sl, &st, &sr, &sb);
    XPLMGetScreenSize(&width, &height);
    EXPECT_EQ(sl, -1280);
    EXPECT_EQ(st, 1440);
    EXPECT_EQ(width, 2560);
}

// ---------------------------------------------------------------------------------------------
// Flight loop

struct LoopLog {
    std::vector<int> counters;
    std::vector<float> since_call;
    std::vector<float> returns;  // what to return, by call; the last one repeats
    // Uses the number of calls logged so far as the index, held at the last entry. With {-1, -1,
    // 0}, the third call picks index 2 and returns 0. Both vectors must be non-empty, because
    // size() - 1 would wrap round at zero.
    float next() const { return returns[std::min(counters.size() - 1, returns.size() - 1)]; }
};

float loop_cb(float since_call, float, int counter, void* refcon) {
    auto* log = static_cast<LoopLog*>(refcon);
    // The call is logged before next() runs, because next() takes its index from the size of this
    // vector.
    log->counters.push_back(counter);
    log->since_call.push_back(since_call);
    return log->next();
}

TEST_F(Host, FlightLoopHonoursTheReturnedInterval) {
    struct Case {
        const char* what;
        float interval;
        std::vector<float> returns;
        std::vector<int> frames;  // frames (1-based) on which it runs, within 12 frames of 0.1 s
    };
    // Negative intervals count frames, positive ones seconds, and 0 means not to run. With 0.35,
    // the call at 0.1 s is next due at 0.45 s, which frame 5 at 0.5 s is the first to reach; then
    // 0.85 s falls to frame 9.
    const std::vector<Case> cases = {
        {"every frame", -1.0f, {-1.0f}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"stops on 0", -1.0f, {-1.0f, -1.0f, 0.0f}, {1, 2, 3}},
        {"every third frame", -1.0f, {-3.0f}, {1, 4, 7, 10}},
        {"after 0.35 s", -1.0f, {0.35f}, {1, 5, 9}},
        {"first after 0.25 s", 0.25f, {-1.0f}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"registered with 0", 0.0f, {-1.0f}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the frame counter again, so that the counters passed to the callback equal the
        // 1-based frame numbers in the table.
        w.reset();
        LoopLog log;
        log.returns = c.returns;
        XPLMRegisterFlightLoopCallback(loop_cb, c.interval, &log);
        for (int k = 1; k <= 12; ++k) w.run_frame(0.1 * k);
        EXPECT_EQ(log.counters, c.frames);
    }
}

TEST_F(Host, FlightLoopElapsedTimesAndReRegistration) {
    LoopLog log;
    log.returns = {-1.0f, 0.0f};
    XPLMRegisterFlightLoopCallback(loop_cb, -1.0f, &log);
    w.run_frame(0.5);
    w.run_frame(0.75);
    w.run_frame(1.0);  // stopped after the second call
    EXPECT_EQ(log.counters.size(), 2u);
    // The first call is measured from the registration at time 0, the second from the call before
    // it: 0.75 - 0.5 = 0.25.
    EXPECT_FLOAT_EQ(log.since_call[0], 0.5f);
    EXPECT_FLOAT_EQ(log.since_call[1], 0.25f);

    log.returns = {-1.0f};
    // Clearing the counters also restarts the index into returns, so the first call after this
    // uses its first entry.
    log.counters.clear();
    XPLMRegisterFlightLoopCallback(loop_cb, -1.0f, &log);  // registered again: runs again
    w.run_frame(1.25);
    EXPECT_EQ(log.counters.size(), 1u);
    // Returning 0 stops the calls but keeps the registration, and registering the same callback
    // and refcon again revives it instead of adding a second.
    EXPECT_EQ(w.registered_flight_loops(), 1);

    XPLMUnregisterFlightLoopCallback(loop_cb, &log);
    w.run_frame(1.5);
    EXPECT_EQ(log.counters.size(), 1u);
    // The pair is already gone, so this second removal is recorded.
    XPLMUnregisterFlightLoopCallback(loop_cb, &log);
    EXPECT_EQ(w.misuse.size(), 1u);
}

float unregisters_itself(float, float, int, void* refcon) {
    ++*static_cast<int*>(refcon);
    // The registration is removed while the host is still running its callbacks. The host must
    // cope with that and must not schedule another call from the -1 returned afterwards.
    XPLMUnregisterFlightLoopCallback(unregisters_itself, refcon);
    return -1.0f;
}

TEST_F(Host, FlightLoopMayUnregisterItselfWhileRunning) {
    int calls = 0;
    XPLMRegisterFlightLoopCallback(unregisters_itself, -1.0f, &calls);
    w.run_frame(0.1);
    w.run_frame(0.2);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(w.misuse.empty());
}

// ---------------------------------------------------------------------------------------------
// Log, paths, objects, flight plan

TEST_F(Host, LogPathsAndIdentity) {
    std::vector<std::string> seen;
    w.on_log = [&](const std::string& s) { seen.push_back(s); };
    XPLMDebugString("XP Corvane: one\n");
    XPLMDebugString("XP Corvane: two\n");
    // Each call makes one entry, stored as given with its newline; the host neither joins nor
    // splits lines.
    EXPECT_EQ(w.log, (std::vector<std::string>{"XP Corvane: one\n", "XP Corvane: two\n"}));
    EXPECT_EQ(seen, w.log);

    XPLMEnableFeature("XPLM_USE_NATIVE_PATHS", 1);
    EXPECT_TRUE(w.features["XPLM_USE_NATIVE_PATHS"]);

    char path[1024];
    w.system_path = "/tmp/sim/";
    XPLMGetSystemPath(path);
    EXPECT_STREQ(path, "/tmp/sim/");

    w.plugin.file_path = "/tmp/sim/Resources/plugins/XP Corvane/64/lin.xpl";
    char file[1024], name[256];
    // Outputs passed as null are skipped, so a caller can ask for the path alone.
    XPLMGetPluginInfo(XPLMGetMyID(), nullptr, file, nullptr, nullptr);
    EXPECT_STREQ(file, w.plugin.file_path.c_str());
    // Any id but the plug-in's own gives an empty name and is recorded.
    XPLMGetPluginInfo(XPLMGetMyID() + 1, name, nullptr, nullptr, nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(w.misuse.size(), 1u);
}

TEST_F(Host, ObjectsAndInstances) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/simhost-objXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Relative object paths are joined to the system path, which therefore ends in a slash.
    const std::string root = std::string(tmpl) + "/";
    ASSERT_EQ(std::system(("mkdir -p '" + root + "objects'").c_str()), 0);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is loaded. The counts promise 3 vertices and 3 indices, and the file has exactly those.
    std::ofstream(root + "objects/puff.obj") << "I\n800\nOBJ\n\nTEXTURE t.png\nPOINT_COUNTS 3 0 0 3\n"
                                                "VT 0 0 0 0 1 0 0 0\nVT 1 0 0 0 1 0 1 0\nVT 0 1 0 0 1 0 0 1\n"
                                                "IDX 0\nIDX 1\nIDX 2\nTRIS 0 3\n";
    // This header promises 2 vertices and 3 indices, but only one vertex and no index follow.
    std::ofstream(root + "objects/bad.obj") << "I\n800\nOBJ\nPOINT_COUNTS 2 0 0 3\nVT 0 0 0 0 1 0 0 0\n";
    w.system_path = root;

    EXPECT_EQ(XPLMLoadObject("objects/missing.obj"), nullptr);
    EXPECT_EQ(XPLMLoadObject("objects/bad.obj"), nullptr);  // the simulator refuses it
    ASSERT_EQ(w.misuse.size(), 1u);
    w.misuse.clear();
    void* rel = XPLMLoadObject("objects/puff.obj");
    // Loading the same file by relative and by absolute path gives two live objects, and each
    // needs its own unload.
    void* abs = XPLMLoadObject((root + "objects/puff.obj").c_str());
    ASSERT_NE(rel, nullptr);
    ASSERT_NE(abs, nullptr);
    EXPECT_EQ(w.live_objects(), 2);

    // The list of dataref names ends with a null pointer, which the host relies on to find its
    // length.
    const char* names[] = {"sim/flightmodel/x", nullptr};
    void* inst = XPLMCreateInstance(rel, names);
    ASSERT_NE(inst, nullptr);
    // The first field is the record's size: 4 bytes for itself and six 4-byte floats make 28.
    DrawRecord pos{28, 1.0f, 2.0f, 3.0f, 4.0f, 90.0f, 0.0f};
    // The values run parallel to the names given at creation, so one name needs one float.
    float value = 0.5f;
    XPLMInstanceSetPosition(inst, &pos, &value);
    // This refers to an entry in the host's map and is valid only until the instance is destroyed
    // below.
    const Instance& i = w.instances.begin()->second;
    EXPECT_EQ(i.dataref_names, std::vector<std::string>{"sim/flightmodel/x"});
    ASSERT_TRUE(i.position.has_value());
    EXPECT_EQ(i.position->heading, 90.0f);
    EXPECT_EQ(i.values, std::vector<float>{0.5f});

    // The unload is recorded because the instance still uses the object, yet it takes effect, as
    // the object count of 0 below shows. The right order is to destroy the instance first.
    XPLMUnloadObject(rel);  // with a live instance
    EXPECT_EQ(w.misuse.size(), 1u);
    XPLMDestroyInstance(inst);
    XPLMUnloadObject(abs);
    EXPECT_EQ(w.live_instances(), 0);
    EXPECT_EQ(w.live_objects(), 0);
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST_F(Host, FlightPlanThroughBothPairs) {
    w.fms.entries = {{1, "EDDF", 0, 0, 50.03f, 8.57f}, {11, "TOBAK", 0, 24000, 50.5f, 9.0f},
                     {1, "LSZH", 0, 0, 47.46f, 8.55f}};
    EXPECT_EQ(XPLMCountFMSFlightPlanEntries(0), 3);
    // The first argument selects a flight plan; the entries set above belong to plan 0, so plan 1
    // is empty.
    EXPECT_EQ(XPLMCountFMSFlightPlanEntries(1), 0);
    EXPECT_EQ(XPLMCountFMSEntries(), 3);
    int type = 0, alt = 0;
    char id[256];
    // Index 2 is the third entry. The outputs not wanted are null and skipped.
    XPLMGetFMSFlightPlanEntryInfo(0, 2, &type, id, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, 1);
    EXPECT_STREQ(id, "LSZH");
    // The older pair takes no plan number and reads the same entries.
    XPLMGetFMSEntryInfo(1, &type, id, nullptr, &alt, nullptr, nullptr);
    EXPECT_EQ(type, 11);
    EXPECT_STREQ(id, "TOBAK");
    EXPECT_EQ(alt, 24000);

    // Makes only the newer pair report an empty plan, so a plug-in's fallback to the older pair
    // can be exercised.
    w.fms.new_pair_has_entries = false;
    EXPECT_EQ(XPLMCountFMSFlightPlanEntries(0), 0);
    EXPECT_EQ(XPLMCountFMSEntries(), 3);
}

// ---------------------------------------------------------------------------------------------
// Widgets, through the bridge the fake widget library uses

std::vector<std::vector<std::intptr_t>> widget_messages;
int dialog_cb(int message, void* widget, std::intptr_t p1, std::intptr_t p2) {
    widget_messages.push_back({message, reinterpret_cast<std::intptr_t>(widget), p1, p2});
    // Returning 1 claims the message as handled. State changes are logged but answered with 0.
    return message == msg_push_button_pressed || message == msg_close_button_pushed ? 1 : 0;
}

TEST_F(Host, WidgetsTypePressToggleAndClose) {
    widget_messages.clear();
    const simhost_WidgetBridge* b = simhost_widget_bridge();
    // The edges come in the order left, top, right, bottom. The 1 after the title marks a root
    // widget, which has no parent; the controls below pass 0 and name this window instead.
    void* main = b->create(100, 500, 540, 280, 1, "XP Corvane - flight number", 1, nullptr, widget_class_main_window);
    b->set_property(main, prop_main_window_has_close_boxes, 1);
    void* field = b->create(114, 434, 314, 412, 1, "", 0, main, widget_class_text_field);
    b->set_property(field, prop_text_field_max_chars, 10);
    void* box = b->create(114, 402, 130, 386, 1, "", 0, main, widget_class_button);
    // These two properties make the button a check box. The OK button leaves them unset and so
    // stays a push button.
    b->set_property(box, prop_button_type, 1);
    b->set_property(box, prop_button_behavior, 1);
    void* ok = b->create(114, 316, 224, 294, 1, "OK", 0, main, widget_class_button);
    // The callback sits on the main window only, so whatever it logs about a control has travelled
    // up from the child.
    b->add_callback(main, dialog_cb);

    const auto id = [](void* p) { return from_ptr(p); };
    // Typing 12 characters into a field limited to 10 still succeeds; the surplus is dropped.
    EXPECT_TRUE(w.type_into(id(field), "AFL123456789"));
    char text[64];
    EXPECT_EQ(b->get_descriptor(field, text, sizeof text), 10);  // limited to its maximum
    EXPECT_STREQ(text, "AFL1234567");
    EXPECT_FALSE(w.type_into(id(ok), "x"));

    EXPECT_TRUE(w.set_check_box(id(box), true));
    int exists = 0;
    // The state is read back through the bridge, and the separate flag tells a property that is 0
    // from one that was never set.
    EXPECT_EQ(b->get_property(box, prop_button_state, &exists), 1);
    EXPECT_EQ(exists, 1);
    EXPECT_FALSE(w.press_button(id(box)));  // a check box is not a push button

    EXPECT_TRUE(w.press_button(id(ok)));  // reaches the main window's callback with the button
    EXPECT_TRUE(w.close_window(id(main)));
    // The three messages come from the check box, the OK button and the close button. The refused
    // press on the check box sent none.
    ASSERT_EQ(widget_messages.size(), 3u);
    // Each callback is told its own widget; param1 names the button the message is about.
    EXPECT_EQ(widget_messages[0], (std::vector<std::intptr_t>{msg_button_state_changed,
                                                               reinterpret_cast<std::intptr_t>(main),
                                                               reinterpret_cast<std::intptr_t>(box), 1}));
    EXPECT_EQ(widget_messages[1][0], msg_push_button_pressed);
    EXPECT_EQ(widget_messages[1][2], reinterpret_cast<std::intptr_t>(ok));
    EXPECT_EQ(widget_messages[2][0], msg_close_button_pushed);

    b->hide(main);  // a hidden window's buttons cannot be pressed
    EXPECT_FALSE(w.press_button(id(ok)));
    // Visibility is each widget's own flag, so the button still reports 1 under a hidden window. A
    // press therefore has to check the parents as well.
    EXPECT_EQ(b->is_visible(ok), 1);

    // The 1 asks for the children to go too, which leaves no widgets at all and makes the button's
    // pointer stale.
    b->destroy(main, 1);
    EXPECT_TRUE(w.widgets.empty());
    b->show(ok);
    EXPECT_EQ(w.misuse.size(), 1u);
}

}  // namespace
