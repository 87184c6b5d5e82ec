/*
 * Holds the process-wide flags and state slot as function-local statics, created on first use.
 */
#include "plugin/state_slot.h"

namespace corvane {

MainFlags& main_flags() {
    static MainFlags flags;
    return flags;
}

StateSlot& state_slot() {
    static StateSlot slot;
    return slot;
}

}  // namespace corvane
