#pragma once

// The effect objects on disk and in the simulator: the files written at every start, the three
// loaded objects, the owner of one instance and the placement of every effect instance.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "weapons/collision.h"
#include "xplm/host.h"
#include "xplm/host_types.h"

namespace corvane::weapons {

inline constexpr const char* missile_file = "corvane_missile.obj";
inline constexpr const char* puff_file = "corvane_puff.obj";
inline constexpr const char* blast_file = "corvane_blast.obj";
inline constexpr const char* texture_file = "corvane.png";

// Creates the folder (with its parents) and writes the missile, puff and blast objects and the
// texture, each replacing an old file; stops at the first failure.
Status write_effect_files(const std::filesystem::path& objects_dir);

// Loads one object; logs "cannot load {path}" and gives nothing when the host cannot.
xp::ObjectRef load_effect_object(const std::filesystem::path& objects_dir, const std::string& system_folder,
                                 const std::string& file_name);

// The three loaded objects; a null handle is an object that failed to load.
struct EffectObjects {
    xp::ObjectRef missile = nullptr;
    xp::ObjectRef puff = nullptr;
    xp::ObjectRef blast = nullptr;

    void load(const std::filesystem::path& objects_dir, const std::string& system_folder);
    // Missile, puff, blast, each when loaded; no instance of them may live any more.
    void unload();
};

// The owner of one instance: never null, destroyed with the owner.
class Inst {
public:
    // An instance of a loaded object, or nothing when the host gives none.
    static std::optional<Inst> create(xp::ObjectRef object);

    Inst(Inst&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Inst& operator=(Inst&& other) noexcept;
    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;
    ~Inst();

    xp::InstanceRef handle() const { return handle_; }

private:
    explicit Inst(xp::InstanceRef handle) : handle_(handle) {}
    xp::InstanceRef handle_;
};

// Moves an instance to a point of the local frame; heading (true) and pitch in degrees, roll 0.
void place_instance(const Inst& inst, const LocalPosition& at, float pitch, float heading);

// Finds where the effects of one pilot go in one frame: each point's local position, and one
// north offset for all of them (over the few kilometres one pilot's missiles fly it differs by
// hundredths of a degree), so a placement costs one host call besides the move itself.
class EffectPlacer {
public:
    LocalPosition locate(const GeoPoint& at);

private:
    std::optional<float> north_offset_;  // degrees, taken at the first point located
};

// The simulator moves its local frame's origin now and then (it follows the user's aircraft), and
// an instance placed before then stands at the wrong point. The local position of one fixed point,
// looked at once a frame, tells when that happened.
class LocalOrigin {
public:
    // Whether the origin moved since the last call; true at the first.
    bool moved();

private:
    std::optional<GeoPoint> anchor_;  // where the origin was when it was last taken
    LocalPosition anchor_local_{};    // the anchor's local position then
};

}  // namespace corvane::weapons
