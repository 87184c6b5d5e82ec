#pragma once

// The table of the host's functions, bound by name once per process; every call to the
// simulator goes through it.

#include <stdexcept>
#include <string>

#include "xplm/host_types.h"

namespace corvane {

// The 53 required functions in binding order: X(name, return type, parameter list).
#define CORVANE_HOST_FUNCTIONS(X)                                                                        \
    X(XPLMDebugString, void, (const char*))                                                               \
    X(XPLMEnableFeature, void, (const char*, int))                                                        \
    X(XPLMGetSystemPath, void, (char*))                                                                   \
    X(XPLMGetMyID, xp::PluginID, ())                                                                      \
    X(XPLMGetPluginInfo, void, (xp::PluginID, char*, char*, char*, char*))                                \
    X(XPLMFindDataRef, xp::DataRef, (const char*))                                                        \
    X(XPLMGetDatai, int, (xp::DataRef))                                                                   \
    X(XPLMSetDatai, void, (xp::DataRef, int))                                                             \
    X(XPLMGetDataf, float, (xp::DataRef))                                                                 \
    X(XPLMSetDataf, void, (xp::DataRef, float))                                                           \
    X(XPLMGetDatad, double, (xp::DataRef))                                                                \
    X(XPLMSetDatad, void, (xp::DataRef, double))                                                          \
    X(XPLMGetDatavi, int, (xp::DataRef, int*, int, int))                                                  \
    X(XPLMSetDatavi, void, (xp::DataRef, int*, int, int))                                                 \
    X(XPLMGetDatavf, int, (xp::DataRef, float*, int, int))                                                \
    X(XPLMGetDatab, int, (xp::DataRef, void*, int, int))                                                  \
    X(XPLMSetDatavf, void, (xp::DataRef, float*, int, int))                                               \
    X(XPLMSetDatab, void, (xp::DataRef, void*, int, int))                                                 \
    X(XPLMRegisterFlightLoopCallback, void, (xp::FlightLoopCallback, float, void*))                       \
    X(XPLMUnregisterFlightLoopCallback, void, (xp::FlightLoopCallback, void*))                            \
    X(XPLMWorldToLocal, void, (double, double, double, double*, double*, double*))                        \
    X(XPLMLocalToWorld, void, (double, double, double, double*, double*, double*))                        \
    X(XPLMLoadObject, xp::ObjectRef, (const char*))                                                       \
    X(XPLMUnloadObject, void, (xp::ObjectRef))                                                            \
    X(XPLMCreateInstance, xp::InstanceRef, (xp::ObjectRef, const char**))                                 \
    X(XPLMDestroyInstance, void, (xp::InstanceRef))                                                       \
    X(XPLMInstanceSetPosition, void, (xp::InstanceRef, const xp::DrawRecord*, const float*))              \
    X(XPLMCreateProbe, xp::ProbeRef, (xp::ProbeType))                                                     \
    X(XPLMDestroyProbe, void, (xp::ProbeRef))                                                             \
    X(XPLMProbeTerrainXYZ, xp::ProbeResult, (xp::ProbeRef, float, float, float, xp::ProbeRecord*))        \
    X(XPLMAcquirePlanes, int, (char**, xp::PlanesAvailableCallback, void*))                               \
    X(XPLMReleasePlanes, void, ())                                                                        \
    X(XPLMSetActiveAircraftCount, void, (int))                                                            \
    X(XPLMSetAircraftModel, void, (int, const char*))                                                     \
    X(XPLMDisableAIForPlane, void, (int))                                                                 \
    X(XPLMGetNthAircraftModel, void, (int, char*, char*))                                                 \
    X(XPLMFindPluginsMenu, xp::MenuID, ())                                                                \
    X(XPLMCreateMenu, xp::MenuID, (const char*, xp::MenuID, int, xp::MenuHandler, void*))                 \
    X(XPLMDestroyMenu, void, (xp::MenuID))                                                                \
    X(XPLMAppendMenuItem, int, (xp::MenuID, const char*, void*, int))                                     \
    X(XPLMAppendMenuSeparator, void, (xp::MenuID))                                                        \
    X(XPLMSetMenuItemName, void, (xp::MenuID, int, const char*, int))                                     \
    X(XPLMCheckMenuItem, void, (xp::MenuID, int, xp::MenuCheck))                                          \
    X(XPLMEnableMenuItem, void, (xp::MenuID, int, int))                                                   \
    X(XPLMCreateWindowEx, xp::WindowID, (xp::WindowCreationRecord*))                                      \
    X(XPLMDestroyWindow, void, (xp::WindowID))                                                            \
    X(XPLMSetWindowIsVisible, void, (xp::WindowID, int))                                                  \
    X(XPLMGetWindowGeometry, void, (xp::WindowID, int*, int*, int*, int*))                                \
    X(XPLMSetWindowGeometry, void, (xp::WindowID, int, int, int, int))                                    \
    X(XPLMGetScreenBoundsGlobal, void, (int*, int*, int*, int*))                                          \
    X(XPLMGetScreenSize, void, (int*, int*))                                                              \
    X(XPLMDrawTranslucentDarkBox, void, (int, int, int, int))                                             \
    X(XPLMDrawString, void, (float*, int, int, const char*, int*, xp::FontID))

struct HostApi {
#define CORVANE_HOST_FIELD(name, ret, params) ret(*name) params;
    CORVANE_HOST_FUNCTIONS(CORVANE_HOST_FIELD)
#undef CORVANE_HOST_FIELD
};

inline constexpr int host_function_count = 53;

// A broken invariant detected at run time; the fault guard of every entry point catches it.
struct InternalFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using SymbolLookup = void* (*)(const char* name);

// On Windows the host's functions are the exports of this library, which the simulator loads
// before any plug-in; elsewhere they are among the process's global symbols.
inline constexpr const char* host_library = "XPLM_64.dll";

// Looks up the 53 functions among the host's symbols (see host_library), in table order, stopping at the
// first one missing; the table is kept only when all were found. Once bound, later calls succeed
// at once.
bool bind_host();

// The binding itself, from any symbol source and without touching the process-wide table: fills
// `table` in order and returns false at the first name the lookup does not find.
bool bind_table(HostApi& table, SymbolLookup lookup);

// The bound table; an InternalFault ("XPLM not initialised") when it is not.
const HostApi& host_api();

}  // namespace corvane
