#pragma once

// The effect objects on disk and in the simulator: the files written at every start, the three
// loaded objects, the owner of one instance and the placement of every effect instance.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "xplm/host_types.h"
#include "base/result.h"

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

// Moves an instance to a geodetic point; heading and pitch in degrees (true), roll 0.
void place_instance(const Inst& inst, double lat, double lon, double elev, float pitch, float heading);

}  // namespace corvane::weapons
